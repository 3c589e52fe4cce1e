// dispatch_test.cpp: URI preparation and path mapping (hostile targets,
// aliases), index files and the directory redirect, and the decision order.
#include <limits.h>
#include <sys/stat.h>

#include <atomic>

#include "engine_fixture.h"

class DispatchTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("a.txt", "hello");
    write_file("sub/x.txt", "x");
    write_file("dir/index.html", "index page");
    write_file("../secret.txt", "SECRET");
    write_file("../outside/index.html", "SECRET INDEX");
    write_file("../aliasdir/in.txt", "in alias");
    write_file("../root*", "SECRET STAR"); // what "*" would name beside the root
    write_file("../beside-café", "SECRET CAFE");
    write_file("café/in.txt", "in cafe");
  }
};

TEST_F(DispatchTest, HostileTargetsNeverLeaveTheRootOrItsAliases) {
  ASSERT_TRUE(start(
      {"document_root", root_ + ",/al=" + base_ + "/aliasdir", "enable_directory_listing", "no"}));
  struct Case {
    const char *target;
    int status;
    const char *body; // the expected body of a 200, else null
  } cases[] = {
      {"/../secret.txt", 400, nullptr},
      {"/%2e%2e/secret.txt", 400, nullptr},
      {"/%2E%2E/secret.txt", 400, nullptr},
      {"/..%2fsecret.txt", 400, nullptr},
      {"/%2e%2e%2f%2e%2e%2fsecret.txt", 400, nullptr},
      {"/..\\secret.txt", 400, nullptr},
      {"/..%5csecret.txt", 400, nullptr},
      {"/%5c..%5c..%5csecret.txt", 400, nullptr},
      {"/.../secret.txt", 404, nullptr},
      {"/..../secret.txt", 404, nullptr},
      {"/....//..//secret.txt", 404, nullptr},
      {"/sub/../../secret.txt", 400, nullptr},
      {"/sub/..%2f..%2fsecret.txt", 400, nullptr},
      {"//..//secret.txt", 400, nullptr},
      {"/./../secret.txt", 400, nullptr},
      {"/%2e%2e/outside/index.html", 400, nullptr},
      {"/%2e%2e/outside", 400, nullptr}, // no redirect to a directory outside
      {"/%2e%2e/outside/", 400, nullptr},
      {"/a.txt%00/../../secret.txt", 400, nullptr}, // a decoded zero refuses the target
      {"/%00../secret.txt", 400, nullptr},
      {"/%2e%2e", 400, nullptr},
      {"/al/in.txt", 200, "in alias"},
      {"/al/../secret.txt", 404, nullptr},
      {"/al%2f..%2f..%2fsecret.txt", 400, nullptr},
      {"/al../secret.txt", 404, nullptr}, // not the alias: a name in the root
      {"/al..%2f..%2fsecret.txt", 404, nullptr},
      {"/a.txt/.", 200, "hello"}, // "/a.txt/", which names the file
      {"/sub/../a.txt", 200, "hello"},
      {"/sub/%2e%2e/a.txt", 200, "hello"},
      {"/./a.txt", 200, "hello"},
      {"/a.txt#x/../../secret.txt", 200, "hello"}, // the fragment is cut
      {"/al/x/../in.txt", 200, "in alias"},
      {"/a.txt.", 404, nullptr}, // another name, and none here
      {"/a.txt%20", 404, nullptr},
      {"/%2e%2e/beside-caf%c3%a9", 400, nullptr}, // a name beside the root
      {"/caf%c3%a9/..%2f..%2fsecret.txt", 400, nullptr},
      {"/caf%c3%a9/../../beside-caf%c3%a9", 400, nullptr},
      {"/%2e%2e/secret.txt.", 400, nullptr},
      {"/%2e%2e/secret.txt%20", 400, nullptr},
      {"/%2e%2e/secret.txt+", 400, nullptr},
      {"/caf%c3%a9/in.txt", 200, "in cafe"},
      {"*", 400, nullptr},
      {"secret.txt", 400, nullptr},
      {"../secret.txt", 400, nullptr},
      {"%2e%2e/secret.txt", 400, nullptr},
      {"http://localhost/../secret.txt", 400, nullptr},
      {"http://localhost/a.txt", 200, "hello"},
  };
  for (const char *method : {"GET", "HEAD"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      std::string raw = exchange(std::string(method) + " " + c.target + " HTTP/1.0\r\n\r\n");
      Reply r = parse_reply(raw);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(raw.find("SECRET"), std::string::npos);
      if (c.body != nullptr && std::string(method) == "GET") {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

// A POSIX file system gives each of these names one meaning: each is served
// as the file it names (Windows would alias or refuse them).
TEST_F(DispatchTest, NamesEndingInADotBlankPlusOrNonAsciiLetterAreServed) {
  // The name only labels the failure trace. The file is the path on disk and the target its
  // encoded form: "é" is the two bytes C3 A9 in UTF-8, and the digits are accepted in either case.
  // A plus stands for itself in a path, so "/c++" needs no encoding.
  struct Case {
    const char *name;
    const char *file;
    const char *target;
  } cases[] = {
      {"ends in a non-ASCII letter", "Café", "/Caf%C3%A9"},
      {"non-ASCII letter before the extension", "Résumé.txt", "/R%c3%a9sum%c3%a9.txt"},
      {"ends in a dot", "notes.", "/notes."},
      {"ends in a blank", "blank ", "/blank%20"},
      {"ends in a plus", "c++", "/c++"},
      {"ends in a multi-byte character", "emoji 😀", "/emoji%20%F0%9F%98%80"},
      {"a directory ending in a dot", "dir./in.txt", "/dir./in.txt"},
  };
  // Each file holds its own path, so a reply served from a neighbouring name, such as one without
  // the final dot, would be told apart.
  for (const Case &c : cases) write_file(c.file, std::string("file ") + c.file);
  ASSERT_TRUE(start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("file ") + c.file);
  }
  int status = -1;
  // The same name once more through an ordinary client, with proxies switched off so that the
  // request reaches this engine.
  EXPECT_EQ(run_command("curl --noproxy '*' -s " + url("/Caf%C3%A9"), &status), "file Café");
}

TEST_F(DispatchTest, DirectoryRedirectsStayOnThisServer) {
  ASSERT_TRUE(mkdir(path_of("sub x%?#y").c_str(), 0755) == 0);
  ASSERT_TRUE(start());
  struct Case {
    const char *target;
    const char *location;
  } cases[] = {
      {"/sub", "/sub/"},
      {"/sub?q=1", "/sub/"},
      {"/x/%2e%2e/sub", "/sub/"},
      {"/x/%2e%2e%5c%5csub", "/sub/"}, // never "//sub/", another server's
      {"//sub", "/sub/"},
      {"/sub%20x%25%3F%23y", "/sub%20x%25%3F%23y/"}, // each byte the same name again
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Reply r =
        parse_reply(exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.header("location"), c.location);
  }
}

TEST_F(DispatchTest, TheRedirectKeepsAKeptConnection) {
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  Client c(port_);
  ASSERT_TRUE(c.send("GET /dir HTTP/1.1\r\nHost: t\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.read_reply(&r));
  EXPECT_EQ(without_date(r.head), "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\n"
                                  "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.read_reply(&r));
  EXPECT_EQ(r.body, "hello");
}

TEST_F(DispatchTest, IndexFilesAndTheRedirectToTheSlash) {
  write_file("two/a.htm", "a");
  write_file("two/b.htm", "b");
  write_file("none/z.txt", "z");
  ASSERT_TRUE(start(
      {"index_files", "missing.html,index.html,b.htm,a.htm", "enable_directory_listing", "no"}));
  Reply r = parse_reply(exchange("GET /dir HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(without_date(r.head), "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get("/two/").body, "b");

  set_mtime("dir/index.html", 255);
  r = get("/dir/");
  EXPECT_EQ(r.body, "index page");
  EXPECT_EQ(r.header("etag"), "\"ff.a\""); // the index file's own mtime and size
  EXPECT_EQ(r.header("content-type"), "text/html");

  write_file("nested/index.html/inner.txt", "i"); // an index entry that is a directory
  r = get("/nested/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));

  r = get("/none/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Error 403: Directory Listing Denied\nDirectory listing denied");
}

TEST_F(DispatchTest, AnAliasPrefixEndingInASlashStaysInsideItsDirectory) {
  write_file("../pics/a.jpg", "alias jpg");
  // Joining the directory pics and the remainder "s/secret.txt" without a separator would give
  // "picss/secret.txt", which is this file.
  write_file("../picss/secret.txt", "SECRET");
  ASSERT_TRUE(start({"document_root", root_ + ",/img/=" + base_ + "/pics"}));
  EXPECT_EQ(get("/img/a.jpg").body, "alias jpg");
  Reply r = get("/img/s/secret.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
}

TEST_F(DispatchTest, AliasesReplaceWholeLeadingSegments) {
  write_file("../pics/a.jpg", "alias jpg");
  write_file("../pics/index.html", "alias index");
  write_file("imgx/a.jpg", "root jpg");
  // The list ends with an item that has no equals sign and with empty items. Neither maps
  // anything, and neither may disturb the root or the alias before it.
  ASSERT_TRUE(start({"document_root", root_ + ",/img=" + base_ + "/pics,noequals,,"}));
  EXPECT_EQ(get("/img/a.jpg").body, "alias jpg");
  // The prefix /img matches only as a whole segment. "/imgx/a.jpg" merely begins with the same
  // letters and is looked up in the root.
  EXPECT_EQ(get("/imgx/a.jpg").body, "root jpg");
  EXPECT_EQ(get("/img/").body, "alias index");
  // The redirect for a directory behind an alias names the uri the client used, not the directory
  // it is mapped to.
  EXPECT_EQ(get("/img").header("location"), "/img/");
  EXPECT_EQ(get("/a.txt").body, "hello");
}

// The name after the root or an alias directory is always a name inside it:
// "*" and an alias prefix that ends in a separator never lengthen the
// directory's own name into a sibling's ("root*", "picsa.jpg").
TEST_F(DispatchTest, NamesAfterTheRootNeverReachASibling) {
  write_file("../pics/a.jpg", "alias jpg");
  write_file("../picsa.jpg", "SECRET SIBLING");
  write_file("../root*", "SECRET STAR");
  ASSERT_TRUE(start({"document_root", root_ + ",/img/=" + base_ + "/pics"}));
  EXPECT_EQ(get("/img/a.jpg").body, "alias jpg");
  std::string raw = exchange("GET * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parse_reply(raw).status, 400); // "*" is for OPTIONS alone
  EXPECT_EQ(raw.find("SECRET"), std::string::npos);
}

TEST_F(DispatchTest, DecodingQueryAndTheCallbacksView) {
  write_file("a b.txt", "spaced");
  Shared<std::string> seen; // uri, a blank, and the query
  on_request = [&](mg_connection *, mg_request_info *ri) -> void * {
    seen.set(std::string(ri->uri) + " " + (ri->query_string ? ri->query_string : "(none)"));
    return nullptr;
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(get("/a%20b.txt?x=1&y=%41").body, "spaced");
  EXPECT_EQ(seen.get(), "/a b.txt x=1&y=%41");
  get("/x/%2e%2e/secret?#x");
  EXPECT_EQ(seen.get(), "/secret ");
  get("/a+b");
  EXPECT_EQ(seen.get(), "/a+b (none)");
}

TEST_F(DispatchTest, DecisionOrder) {
  write_file("s.cgi", "#!/bin/sh\n");
  std::atomic<int> calls{0};
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    calls++;
    if (std::string(ri->uri) != "/mine") return nullptr;
    ri->status_code = 299;
    mg_printf(conn, "HTTP/1.1 299 Mine\r\nContent-Length: 0\r\n\r\n");
    return (void *)"done";
  };
  const std::string log = base_ + "/access.log";
  ASSERT_TRUE(start({"access_log_file", log}));
  // Without a passwords file no upload can be allowed: PUT and DELETE are
  // not allowed at all (a challenge would ask for credentials that no one
  // has). allow is the Allow header ("" for none).
  struct Case {
    const char *request;
    const char *status_line;
    const char *body;
    const char *allow;
  } cases[] = {
      {"GET /.htpasswd", "HTTP/1.1 403 Forbidden", "Error 403: Forbidden\nAccess Forbidden", ""},
      {"GET /sub/.htpasswd", "HTTP/1.1 403 Forbidden", nullptr, ""},
      {"HEAD /s.cgi", "HTTP/1.1 405 Method Not Allowed", "", "GET, POST, OPTIONS"},
      {"PUT /new.txt", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"DELETE /a.txt", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"DELETE /s.cgi", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, POST, OPTIONS"},
      {"POST /a.txt", "HTTP/1.1 405 Method Not Allowed",
       "Error 405: Method Not Allowed\nMethod POST is not allowed here", "GET, HEAD, OPTIONS"},
      {"POST /dir/", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"}, // index
      {"POST /sub/", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"}, // listing
      {"OPTIONS /sub/", "HTTP/1.1 200 OK", "", "GET, HEAD, OPTIONS"},
      {"POST /missing", "HTTP/1.1 404 Not Found", nullptr, ""},
      {"OPTIONS /a.txt", "HTTP/1.1 200 OK", "", "GET, HEAD, OPTIONS"},
      {"OPTIONS /s.cgi", "HTTP/1.1 200 OK", "", "GET, POST, OPTIONS"},
      {"OPTIONS /missing", "HTTP/1.1 404 Not Found", nullptr, ""},
      {"OPTIONS *", "HTTP/1.1 200 OK", "", "GET, HEAD, POST, OPTIONS"},
      {"TRACE /a.txt", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"TRACE /missing", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"CONNECT /a.txt", "HTTP/1.1 405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"PATCH /a.txt", "HTTP/1.1 501 Not Implemented",
       "Error 501: Not Implemented\nMethod PATCH is not implemented", ""},
      {"FOO /missing", "HTTP/1.1 501 Not Implemented", nullptr, ""},
      {"GET /mine", "HTTP/1.1 299 Mine", "", ""},
      {"FOO /mine", "HTTP/1.1 299 Mine", "", ""}, // the callback takes any method
      {"GET /missing", "HTTP/1.1 404 Not Found", "Error 404: Not Found\nFile not found", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = parse_reply(exchange(std::string(c.request) + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(r.status_line, c.status_line);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("allow"), c.allow);
  }
  // The callback saw every request, the forbidden and refused ones included.
  EXPECT_EQ(calls, (int)(sizeof cases / sizeof cases[0]));
  EXPECT_NE(read_file(log).find("\"GET /mine HTTP/1.0\" 299 0"), std::string::npos);
  EXPECT_NE(read_file(log).find("\"POST /a.txt HTTP/1.0\" 405 "), std::string::npos);
  EXPECT_EQ(read_file(path_of("a.txt")), "hello");
}

// A target longer than the engine maps would name some other file when cut:
// 414 (RFC 9110 15.5.15), as the peers answer it, and nothing is touched.
TEST_F(DispatchTest, APathTooLongToMapAnswers414) {
  // With uploads set up, so that the DELETE gets as far as the path.
  ASSERT_TRUE(start({"put_delete_passwords_file", base_ + "/passwords"}));
  std::string padded = "/a.txt" + std::string(PATH_MAX + 100, 'x');
  std::string segments;
  while (segments.size() < PATH_MAX) segments += "/a.txt";
  for (const std::string &target : {padded, segments, "/" + std::string(9000, 'a')}) {
    SCOPED_TRACE(target.size());
    EXPECT_EQ(get(target).status, 414);
    Reply r = parse_reply(exchange("DELETE " + target + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(r.status, 414);
    EXPECT_EQ(r.status_line, "HTTP/1.1 414 URI Too Long");
  }
  EXPECT_EQ(read_file(path_of("a.txt")), "hello");
  EXPECT_TRUE(logged("truncating vsnprintf buffer: [", 2000));
  // A long name that fits is looked up: missing, not too long.
  EXPECT_EQ(get("/" + std::string(200, 'a')).status, 404);
}

TEST_F(DispatchTest, WithoutADocumentRootNothingIsServed) {
  on_request = [](mg_connection *, mg_request_info *) -> void * { return nullptr; };
  // Giving the option, even empty, keeps start() from adding the test's own root. The body ends in
  // "Not Found" instead of the "File not found" of a missing file, which tells the two cases
  // apart.
  ASSERT_TRUE(start({"document_root", ""}));
  Reply r = get("/a.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Error 404: Not Found\nNot Found");
}
