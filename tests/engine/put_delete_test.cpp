// PUT and DELETE: authorisation, new and replaced files, nested paths,
// directories, start offsets, body-transfer failures that must leave the old
// file alone, and DELETE.
#include <dirent.h>
#include <sys/stat.h>

#include "builtins_fixture.h"

using namespace builtins;

namespace {

class PutDeleteTest : public BuiltinsTest {
 protected:
  void SetUp() override {
    BuiltinsTest::SetUp();
    passwd_ = tmp_ + "/put.passwd";
    write_file(passwd_, "admin:site:" + md5("admin:site:secret") + "\n");
  }
  void start_with_passwords() {
    start({{"authentication_domain", "site"}, {"put_delete_passwords_file", passwd_}});
  }
  // An authorised request.
  Reply send(const std::string &method, const std::string &target,
             const std::string &headers = "", const std::string &body = "") {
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

}  // namespace

TEST_F(PutDeleteTest, RefusedWithoutPasswordsFileOrCredentials) {
  write_file(path("keep.txt"), "old");
  start({{"authentication_domain", "site"}});
  for (const char *method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(method, "/keep.txt", "", "new").status, 401);
  }
  stop();
  start_with_passwords();
  EXPECT_EQ(request("PUT", "/keep.txt", "", "new").status, 401);
  EXPECT_EQ(request("DELETE", "/keep.txt").status, 401);
  Digest wrong("PUT", "/keep.txt");
  wrong.password = "wrong";
  EXPECT_EQ(request("PUT", "/keep.txt", wrong.header(), "new").status, 401);
  EXPECT_EQ(read_file(path("keep.txt")), "old");
}

TEST_F(PutDeleteTest, StoresFilesAndDirectories) {
  start_with_passwords();
  std::string raw = send_raw(port_, "PUT /new.txt HTTP/1.1\r\n" +
                                        Digest("PUT", "/new.txt").header() +
                                        "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(raw, "HTTP/1.1 201 OK\r\n\r\n");
  EXPECT_EQ(read_file(path("new.txt")), "hello");
  EXPECT_EQ(send("PUT", "/new.txt", "", "bye").status, 200);
  EXPECT_EQ(read_file(path("new.txt")), "bye");

  EXPECT_EQ(send("PUT", "/a/b/c.txt", "", "deep").status, 201);
  EXPECT_EQ(read_file(path("a/b/c.txt")), "deep");

  // A directory only: created, and its body is not read.
  EXPECT_EQ(send("PUT", "/newdir/", "Content-Length: 0\r\n").status, 201);
  struct stat st;
  ASSERT_EQ(stat(path("newdir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(names_in(path("newdir")).empty());
  EXPECT_EQ(send("PUT", "/newdir/", "Content-Length: 0\r\n").status, 200);

  // An existing directory cannot be replaced by a file.
  Reply r = send("PUT", "/newdir", "", "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("fopen("), std::string::npos) << r.body;

  // Only the files the requests named are left: no temporary files.
  EXPECT_EQ(names_in(path("")).size(), 3u);
}

TEST_F(PutDeleteTest, ContentRangeAndExpect) {
  write_file(path("f.bin"), std::string(100, 'a'));
  start_with_passwords();
  Reply r = send("PUT", "/f.bin", "Content-Range: bytes=10-19/20\r\n", "0123456789");
  EXPECT_EQ(r.raw, "HTTP/1.1 206 OK\r\n\r\n");
  EXPECT_EQ(read_file(path("f.bin")), std::string(10, '\0') + "0123456789");

  std::string raw = send_raw(port_, "PUT /e.txt HTTP/1.1\r\n" + Digest("PUT", "/e.txt").header() +
                                        "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(raw, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 OK\r\n\r\n");
  EXPECT_EQ(read_file(path("e.txt")), "body");
  EXPECT_EQ(send("PUT", "/e.txt", "Expect: something\r\n", "x").status, 417);
  EXPECT_EQ(read_file(path("e.txt")), "body");
}

TEST_F(PutDeleteTest, FailedTransferKeepsTheOldFile) {
  write_file(path("old.txt"), "precious");
  start_with_passwords();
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
    for (const char *target : {"/old.txt", "/fresh.txt"}) {
      std::string req = "PUT " + std::string(target) + " HTTP/1.1\r\n" +
                        Digest("PUT", target).header() + c.headers + "\r\n" + c.body;
      EXPECT_EQ(parse_reply(send_raw(port_, req)).status, c.expect);
    }
    EXPECT_EQ(read_file(path("old.txt")), "precious");
    EXPECT_FALSE(file_exists(path("fresh.txt")));
    EXPECT_EQ(names_in(path("")), std::vector<std::string>{"old.txt"});
  }
}

TEST_F(PutDeleteTest, DeleteTwice) {
  write_file(path("gone.txt"), "x");
  start_with_passwords();
  Reply r = send("DELETE", "/gone.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(file_exists(path("gone.txt")));
  r = send("DELETE", "/gone.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("remove(" + root_ + "/gone.txt): No such file or directory"),
            std::string::npos)
      << r.body;
}
