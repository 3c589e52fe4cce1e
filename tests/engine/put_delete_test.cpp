// PUT and DELETE: authorisation, new and replaced files, nested paths,
// directories, start offsets, body-transfer failures that must leave the old
// file alone, and DELETE.
#include <dirent.h>
#include <sys/stat.h>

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
  write_file("keep.txt", "old");
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  for (const char *method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(method, "/keep.txt", "", "new").status, 401);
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
  std::string raw = exchange("PUT /new.txt HTTP/1.1\r\n" + Digest("PUT", "/new.txt").header() +
                             "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(raw, "HTTP/1.1 201 OK\r\n\r\n");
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

  // An existing directory cannot be replaced by a file.
  Reply r = send("PUT", "/newdir", "", "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error 500: Internal Server Error\nopen: Is a directory");

  // Only the files the requests named are left: no temporary files.
  EXPECT_EQ(names_in(path_of("")).size(), 3u);
}

TEST_F(PutDeleteTest, ContentRangeAndExpect) {
  write_file("f.bin", std::string(100, 'a'));
  ASSERT_TRUE(start_with_passwords());
  Reply r = send("PUT", "/f.bin", "Content-Range: bytes=10-19/100\r\n", "0123456789");
  EXPECT_EQ(r.raw, "HTTP/1.1 206 OK\r\n\r\n");
  EXPECT_EQ(read_file(path_of("f.bin")), std::string(10, 'a') + "0123456789" + std::string(80, 'a'));

  std::string raw = exchange("PUT /e.txt HTTP/1.1\r\n" + Digest("PUT", "/e.txt").header() +
                             "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(raw, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 OK\r\n\r\n");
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
  r = send("DELETE", "/gone.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("remove(" + root_ + "/gone.txt): No such file or directory"),
            std::string::npos)
      << r.body;
}
