// PUT and DELETE: authorisation, new and replaced files, nested paths,
// directories, start offsets, body-transfer failures that must leave the old
// file alone, and DELETE.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"

namespace {

class PutDeleteTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    passwd_ = base_ + "/put.passwd";
    write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  }
  bool start_with_passwords() {
    return start({"authentication_domain", "site", "put_delete_passwords_file", passwd_});
  }
  // An authorised request.
  Reply send(const std::string &method, const std::string &target, const std::string &headers = "",
             const std::string &body = "") {
    return request(method, target, Digest(method, target).header() + headers, body);
  }
  // Names in a directory other than "." and "..".
  std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d != nullptr) {
      while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string passwd_;
};

} // namespace

TEST_F(PutDeleteTest, RefusedWithoutPasswordsFileOrCredentials) {
  write_file("keep.txt", "old");
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  // No credentials could pass: the methods are not allowed here at all.
  for (const char *method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Reply r = send(method, "/keep.txt", "", "new");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS");
  }
  stop();
  ASSERT_TRUE(start_with_passwords());
  EXPECT_EQ(request("PUT", "/keep.txt", "", "new").status, 401);
  EXPECT_EQ(request("DELETE", "/keep.txt").status, 401);
  Digest wrong("PUT", "/keep.txt");
  wrong.password = "wrong";
  EXPECT_EQ(request("PUT", "/keep.txt", wrong.header(), "new").status, 401);
  EXPECT_EQ(read_file(path_of("keep.txt")), "old");
}

TEST_F(PutDeleteTest, StoresFilesAndDirectories) {
  ASSERT_TRUE(start_with_passwords());
  std::string raw = exchange("PUT /new.txt HTTP/1.1\r\nHost: t\r\n" +
                             Digest("PUT", "/new.txt").header() + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(without_date(raw), "HTTP/1.1 201 OK\r\n\r\n");
  EXPECT_EQ(read_file(path_of("new.txt")), "hello");
  EXPECT_EQ(send("PUT", "/new.txt", "", "bye").status, 200);
  EXPECT_EQ(read_file(path_of("new.txt")), "bye");

  EXPECT_EQ(send("PUT", "/a/b/c.txt", "", "deep").status, 201);
  EXPECT_EQ(read_file(path_of("a/b/c.txt")), "deep");

  // A directory only: created, and its body is not read.
  EXPECT_EQ(send("PUT", "/newdir/", "Content-Length: 0\r\n").status, 201);
  struct stat st;
  ASSERT_EQ(stat(path_of("newdir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(names_in(path_of("newdir")).empty());
  EXPECT_EQ(send("PUT", "/newdir/", "Content-Length: 0\r\n").status, 200);

  // An existing directory cannot be replaced by a file, nor a file by a
  // directory: both conflict with what is there.
  Reply r = send("PUT", "/newdir", "", "x");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Error 409: Conflict\nA directory stands where the path names a file");
  r = send("PUT", "/new.txt/", "Content-Length: 0\r\n");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(read_file(path_of("new.txt")), "bye");
  r = send("PUT", "/new.txt/inner.txt", "", "x");
  EXPECT_EQ(r.status, 409);

  // Only the files the requests named are left: no temporary files.
  EXPECT_EQ(names_in(path_of("")).size(), 3u);
}

TEST_F(PutDeleteTest, ContentRangeAndExpect) {
  write_file("f.bin", std::string(100, 'a'));
  ASSERT_TRUE(start_with_passwords());
  Reply r = send("PUT", "/f.bin", "Content-Range: bytes=10-19/100\r\n", "0123456789");
  EXPECT_EQ(without_date(r.raw), "HTTP/1.1 206 OK\r\n\r\n");
  EXPECT_EQ(read_file(path_of("f.bin")),
            std::string(10, 'a') + "0123456789" + std::string(80, 'a'));

  std::string raw =
      exchange("PUT /e.txt HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/e.txt").header() +
               "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(without_date(raw), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 OK\r\n\r\n");
  EXPECT_EQ(read_file(path_of("e.txt")), "body");
  EXPECT_EQ(send("PUT", "/e.txt", "Expect: something\r\n", "x").status, 417);
  EXPECT_EQ(read_file(path_of("e.txt")), "body");
}

TEST_F(PutDeleteTest, FailedTransferKeepsTheOldFile) {
  write_file("old.txt", "precious");
  ASSERT_TRUE(start_with_passwords());
  struct Case {
    const char *name;
    std::string headers, body;
    int expect;
  } cases[] = {
      {"no Content-Length", "", "", 411},
      {"body shorter than announced", "Content-Length: 100\r\n", "only ten b", 577},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *target : {"/old.txt", "/fresh.txt"})
      EXPECT_EQ(send("PUT", target, c.headers, c.body).status, c.expect);
    EXPECT_EQ(read_file(path_of("old.txt")), "precious");
    EXPECT_FALSE(file_exists(path_of("fresh.txt")));
    EXPECT_EQ(names_in(path_of("")), std::vector<std::string>{"old.txt"});
  }
}

TEST_F(PutDeleteTest, DeleteTwice) {
  write_file("gone.txt", "x");
  ASSERT_TRUE(start_with_passwords());
  Reply r = send("DELETE", "/gone.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(file_exists(path_of("gone.txt")));
  // A missing file is not found; no reply names where the files are kept.
  r = send("DELETE", "/gone.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Error 404: Not Found\nFile not found");
  r = send("DELETE", "/gone.txt/below");
  EXPECT_EQ(r.status, 404);
}

// A start offset writes its bytes over a copy of the old file; the old file
// stays untouched whenever the upload does not complete.
TEST_F(PutDeleteTest, RangedPutChangesOnlyItsRange) {
  ASSERT_TRUE(start_with_passwords());
  struct Case {
    const char *name;
    bool old_exists;
    std::string range, headers, body;
    int status;
    const char *after; // the file afterwards; null: there is none
  } cases[] = {
      {"range inside the file", true, "bytes=2-4/10", "", "abc", 206, "01abc56789"},
      {"range over the end grows the file", true, "bytes=8-10/11", "", "XYZ", 206, "01234567XYZ"},
      {"range at the end appends", true, "bytes=10-11/12", "", "!!", 206, "0123456789!!"},
      {"open-ended range", true, "bytes=0-", "", "AB", 206, "AB23456789"},
      {"start past the end is refused", true, "bytes=11-11/12", "", "x", 416, "0123456789"},
      {"negative start is refused", true, "bytes=-1-0/10", "", "x", 416, "0123456789"},
      {"short body keeps the old file", true, "bytes=2-11/12", "Content-Length: 10\r\n", "abc", 577,
       "0123456789"},
      {"start 0 of a missing file creates it", false, "bytes=0-2/3", "", "new", 206, "new"},
      {"start past a missing file's end creates nothing", false, "bytes=1-3/4", "", "new", 416,
       nullptr},
      {"RFC range inside the file", true, "bytes 2-4/10", "", "abc", 206, "01abc56789"},
      {"RFC range at the end appends", true, "bytes 10-11/12", "", "!!", 206, "0123456789!!"},
      {"RFC range of unknown length", true, "bytes 8-10/*", "", "XYZ", 206, "01234567XYZ"},
      {"RFC range creating a file", false, "bytes 0-2/3", "", "new", 206, "new"},
      {"RFC range past the end is refused", true, "bytes 11-11/12", "", "x", 416, "0123456789"},
      {"RFC range longer than the body", true, "bytes 2-5/10", "", "abc", 400, "0123456789"},
      {"RFC range shorter than the body", true, "bytes 2-3/10", "", "abc", 400, "0123456789"},
      {"RFC range ending before it starts", true, "bytes 4-2/10", "", "abc", 400, "0123456789"},
      {"RFC length not past the range", true, "bytes 2-4/4", "", "abc", 400, "0123456789"},
      {"RFC range with text behind it", true, "bytes 2-4/10x", "", "abc", 400, "0123456789"},
      {"a signed position", true, "bytes -2-4/10", "", "abc", 400, "0123456789"},
      {"an unsatisfied range", true, "bytes */10", "", "abc", 400, "0123456789"},
      {"another unit", true, "items 2-4/10", "", "abc", 400, "0123456789"},
      {"the older form without a number", true, "bytes=x", "", "abc", 400, "0123456789"},
      {"a refused range creates nothing", false, "bytes 0-9/10", "", "new", 400, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_of("r.bin").c_str());
    if (c.old_exists) write_file("r.bin", "0123456789");
    Reply r = send("PUT", "/r.bin", "Content-Range: " + c.range + "\r\n" + c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.after == nullptr) {
      EXPECT_FALSE(file_exists(path_of("r.bin")));
    } else {
      EXPECT_EQ(read_file(path_of("r.bin")), c.after);
    }
    EXPECT_EQ(names_in(path_of("")),
              c.after ? std::vector<std::string>{"r.bin"} : std::vector<std::string>{});
  }
}

// If-Unmodified-Since (RFC 9110 13.1.4): a file changed after the client's
// date is neither replaced nor removed.
TEST_F(PutDeleteTest, UnmodifiedSinceGuardsTheFile) {
  ASSERT_TRUE(start_with_passwords());
  const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT";
  const std::string changed = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char *name;
    const char *method;
    std::string since;
    int status;
    const char *after; // the file afterwards; null: there is none
  } cases[] = {
      {"PUT over a file changed after the date", "PUT", before, 412, "old"},
      {"PUT over a file unchanged since the date", "PUT", changed, 200, "new"},
      {"PUT with an RFC 850 date before the change", "PUT", "Saturday, 05-Nov-94 08:49:37 GMT", 412,
       "old"},
      {"PUT with an asctime date of the change", "PUT", "Sun Nov  6 08:49:37 1994", 200, "new"},
      {"PUT with no date", "PUT", "soon", 200, "new"},
      {"DELETE of a file changed after the date", "DELETE", before, 412, "old"},
      {"DELETE of a file unchanged since the date", "DELETE", changed, 200, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file("guarded.txt", "old");
    set_mtime("guarded.txt", 784111777);
    Reply r = send(c.method, "/guarded.txt", "If-Unmodified-Since: " + c.since + "\r\n",
                   std::string(c.method) == "PUT" ? "new" : "");
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.after == nullptr)
      EXPECT_FALSE(file_exists(path_of("guarded.txt")));
    else
      EXPECT_EQ(read_file(path_of("guarded.txt")), c.after);
  }
  // A new file has no date to compare: the condition is ignored.
  EXPECT_EQ(send("PUT", "/fresh.txt", "If-Unmodified-Since: " + before + "\r\n", "x").status, 201);
}

// Real clients: curl uploads over a kept file and resumes one (-C), Python
// resumes one.
TEST_F(PutDeleteTest, RealClientsResumeAnUpload) {
  write_file("up.txt", "hello world");
  ASSERT_TRUE(start_with_passwords());
  write_file("../part.txt", "WORLD");
  int status = -1;
  std::string out = run_command("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --digest "
                                "-u admin:secret -H 'Content-Range: bytes=6-10/11' -T " +
                                    base_ + "/part.txt " + url("/up.txt"),
                                &status);
  EXPECT_EQ(out, "206");
  EXPECT_EQ(read_file(path_of("up.txt")), "hello WORLD");
  const char *script =
      "import sys, requests\n"
      "from requests.auth import HTTPDigestAuth\n"
      "r = requests.put(sys.argv[1], data=b'!', auth=HTTPDigestAuth('admin', 'secret'),\n"
      "                 headers={'Content-Range': 'bytes=11-11/12'})\n"
      "print(r.status_code)\n";
  out = run_command(python() + " -c " + shell_quote(script) + " " + url("/up.txt"), &status);
  EXPECT_EQ(out, "206\n");
  EXPECT_EQ(read_file(path_of("up.txt")), "hello WORLD!");

  // curl's own resume (-C) sends the RFC form: the file keeps its first
  // bytes and gets the rest of the local file.
  write_file("../whole.txt", "0123456789ABCDEFGHIJ");
  for (const char *offset : {"10", "-"}) {
    SCOPED_TRACE(offset);
    write_file("resumed.txt", "0123456789");
    out =
        run_command("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --digest "
                    "-u admin:secret -C " +
                        std::string(offset) + " -T " + base_ + "/whole.txt " + url("/resumed.txt"),
                    &status);
    EXPECT_EQ(out, "206");
    EXPECT_EQ(read_file(path_of("resumed.txt")), "0123456789ABCDEFGHIJ");
  }
}

// While an upload runs its file has no name: nothing of it can be listed,
// fetched or left behind.
TEST_F(PutDeleteTest, AnUploadInProgressHasNoName) {
  write_file("keep.txt", "old");
  ASSERT_TRUE(start_with_passwords());
  Client upload(port_);
  ASSERT_TRUE(upload.send("PUT /keep.txt HTTP/1.1\r\nHost: t\r\n" +
                          Digest("PUT", "/keep.txt").header() + "Content-Length: 2000\r\n\r\n" +
                          std::string(1000, 'n')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(names_in(path_of("")), std::vector<std::string>{"keep.txt"});
  Reply listing = request("GET", "/");
  EXPECT_NE(listing.body.find("keep.txt"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find(".put-"), std::string::npos) << listing.body;
  EXPECT_EQ(read_file(path_of("keep.txt")), "old");
  ASSERT_TRUE(upload.send(std::string(1000, 'n')));
  upload.shutdown_sending();
  EXPECT_EQ(parse_reply(upload.read_all()).status, 200);
  EXPECT_EQ(read_file(path_of("keep.txt")), std::string(2000, 'n'));
  EXPECT_EQ(names_in(path_of("")), std::vector<std::string>{"keep.txt"});
}

// Where the file system has no unnamed files the upload's file is named
// ".put-PID-N": such names are never served, listed or included, and those
// of processes that are gone are removed when the engine starts.
TEST_F(PutDeleteTest, NamedUploadFilesAreOutOfReach) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = ".put-" + std::to_string(gone) + "-7";
  const std::string live = ".put-" + std::to_string(getpid()) + "-1";
  write_file(stale, "stale upload");
  write_file("sub/" + stale, "stale upload");
  write_file(live, "live upload");
  write_file(".put-notanumber", "ordinary file");
  write_file("inc.shtml", "[<!--#include virtual=\"/" + live + "\" -->]");
  ASSERT_TRUE(start_with_passwords());
  EXPECT_FALSE(file_exists(path_of(stale)));
  EXPECT_FALSE(file_exists(path_of("sub/" + stale)));
  struct Case {
    const char *name;
    std::string target;
    int status;
  } cases[] = {
      {"a live upload's file is not served", "/" + live, 404},
      {"nor through an encoded name", "/%2eput-" + std::to_string(getpid()) + "-1", 404},
      {"an ordinary dot name is", "/.put-notanumber", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.target).status, c.status);
  }
  EXPECT_EQ(send("DELETE", "/" + live).status, 404);
  EXPECT_TRUE(file_exists(path_of(live)));
  Reply listing = request("GET", "/");
  EXPECT_EQ(listing.body.find(live), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find(".put-notanumber"), std::string::npos) << listing.body;
  EXPECT_EQ(request("GET", "/inc.shtml").body, "[]");
}

// A file served just before (twice, so that its descriptor is kept open) is
// served as the PUT or DELETE left it.
TEST_F(PutDeleteTest, AServedFileIsServedAsChangedAtOnce) {
  write_file("served.txt", "old bytes");
  ASSERT_TRUE(start_with_passwords());
  ASSERT_EQ(get("/served.txt").body, "old bytes");
  ASSERT_EQ(get("/served.txt").body, "old bytes"); // its descriptor kept from here
  EXPECT_EQ(send("PUT", "/served.txt", "", "new").status, 200);
  EXPECT_EQ(get("/served.txt").body, "new");
  EXPECT_EQ(send("DELETE", "/served.txt").status, 200);
  EXPECT_EQ(get("/served.txt").status, 404);
}
