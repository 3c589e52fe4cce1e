// reply_test.cpp: the status line and header lines of every kind of reply
// the engine writes itself, byte for byte, and what follows each head.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>

#include "engine_fixture.h"

namespace {

// The class adds nothing to EngineTest and only groups the test under its own name. Server, files,
// client and digest helpers come from the shared fixture.
class ReplyTest : public EngineTest {};

// A pattern for the start of the bytes that came: "*" stands for any text
// within one line (dates, entity tags, nonces); everything else is literal.
std::regex head_pattern(const std::string &expected) {
  // Line ends are copied as they stand, so they have to match exactly. Example: "HTTP/1.1 200
  // OK\r\nDate: *\r\n" keeps both CR LF pairs, gets "1\.1" for the version, and the star becomes a
  // run of characters other than CR and LF.
  std::string pattern;
  for (char c : expected) {
    if (c == '*')
      pattern += "[^\\r\\n]*";
    else if (std::string("\\^$.|?+()[]{}").find(c) != std::string::npos)
      pattern += std::string("\\") + c;
    else
      pattern += c;
  }
  // The pattern is anchored at neither end. The caller pins the front with match_continuous, and
  // the open end lets it take whatever follows the head as the rest.
  return std::regex(pattern);
}

} // namespace

TEST_F(ReplyTest, EveryReplyKindHasItsHead) {
  write_file("a.txt", "hello");
  write_file("old.txt", "old");
  write_file("list/x.txt", "x");
  write_file("page.shtml", "ssi page");
  write_file("run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nX-A: 1\\r\\n\\r\\ncgi'\n",
             0755);
  write_file("moved.cgi", "#!/bin/sh\nprintf 'Location: http://127.0.0.1/elsewhere\\r\\n\\r\\n'\n",
             0755);
  write_file("gone.cgi",
             "#!/bin/sh\nprintf 'Status: 410 Gone for good\\r\\nContent-Type: text/plain\\r\\n"
             "Date: Mon, 01 Jan 1990 00:00:00 GMT\\r\\n\\r\\ngone'\n",
             0755);
  write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  ASSERT_TRUE(
      start({"enable_keep_alive", "yes", "enable_directory_listing", "yes", "authentication_domain",
             "site", "put_delete_passwords_file", base_ + "/put.passwd"}));
  const std::string file_head =
      "Date: *\r\nLast-Modified: *\r\nEtag: \"*\"\r\nContent-Type: text/plain\r\n";
  struct Case {
    const char *name;
    std::string request;
    std::string head; // a pattern (head_pattern) for every head that came
    const char *rest; // the bytes behind the heads; null when not compared
  } cases[] = {
      {"file", "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + file_head +
           "Content-Length: 5\r\nConnection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n",
       "hello"},
      {"file to HEAD", "HEAD /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + file_head +
           "Content-Length: 5\r\nConnection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n",
       ""},
      {"file over HTTP/1.0", "GET /a.txt HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + file_head +
           "Content-Length: 5\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n",
       "hello"},
      {"byte range", "GET /a.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=1-2\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + file_head +
           "Content-Length: 2\r\nConnection: keep-alive\r\nAccept-Ranges: bytes\r\n"
           "Content-Range: bytes 1-2/5\r\n\r\n",
       "el"},
      {"range past the end", "GET /a.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=9-\r\n\r\n",
       "HTTP/1.1 416 Requested range not satisfiable\r\nDate: *\r\nContent-Range: bytes */5\r\n"
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       ""},
      {"not modified",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nDate: *\r\nLast-Modified: *\r\nEtag: \"*\"\r\n"
       "Connection: keep-alive\r\n\r\n",
       ""},
      {"error", "GET /missing.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
       "Connection: keep-alive\r\n\r\n",
       "Error 404: Not Found\nFile not found"},
      {"DELETE of a missing file",
       "DELETE /none.txt HTTP/1.1\r\nHost: t\r\n" + Digest("DELETE", "/none.txt").header() + "\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
       "Connection: keep-alive\r\n\r\n",
       "Error 404: Not Found\nFile not found"},
      {"listing to HEAD", "HEAD /list/ HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
       ""},
      {"include page to HEAD", "HEAD /page.shtml HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\n\r\n",
       ""},
      {"CGI redirect", "GET /moved.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 302 Found\r\nDate: *\r\nLocation: http://127.0.0.1/elsewhere\r\n\r\n", ""},
      {"CGI status", "GET /gone.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 410 Gone for good\r\nDate: *\r\nContent-Type: text/plain\r\n\r\n", "gone"},
      {"PUT of a directory over a file",
       "PUT /a.txt/ HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/a.txt/").header() +
           "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 409 Conflict\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: *\r\n"
       "Connection: close\r\n\r\n",
       nullptr},
      {"error to HEAD", "HEAD /missing.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
       "Connection: keep-alive\r\n\r\n",
       ""},
      {"unparseable request", "G(T /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: *\r\n"
       "Connection: close\r\n\r\n",
       nullptr},
      {"DELETE",
       "DELETE /old.txt HTTP/1.1\r\nHost: t\r\n" + Digest("DELETE", "/old.txt").header() + "\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
       "Connection: keep-alive\r\n\r\n",
       "Error 200: OK\n"},
      {"directory redirect", "GET /list HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nLocation: /list/\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\n\r\n",
       ""},
      {"directory listing", "GET /list/ HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
       nullptr},
      {"include page", "GET /page.shtml HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\n\r\n",
       "8\r\nssi page\r\n0\r\n\r\n"},
      {"include page to HTTP/1.0", "GET /page.shtml HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
       "ssi page"},
      {"OPTIONS", "OPTIONS /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nAllow: GET, HEAD, OPTIONS, PUT, DELETE\r\n"
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       ""},
      {"a method the target does not take", "POST /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Type: text/plain\r\n"
       "Allow: GET, HEAD, OPTIONS, PUT, DELETE\r\nContent-Length: 61\r\n"
       "Connection: keep-alive\r\n\r\n",
       "Error 405: Method Not Allowed\nMethod POST is not allowed here"},
      {"CGI output", "GET /run.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\n", "cgi"},
      {"challenge", "PUT /new.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nDate: *\r\n"
       "WWW-Authenticate: Digest qop=\"auth\", realm=\"site\", nonce=\"*\"\r\n\r\n",
       ""},
      {"PUT behind an interim reply",
       "PUT /new.txt HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/new.txt").header() +
           "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nnew",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 OK\r\nDate: *\r\n\r\n", ""},
      {"body without a length",
       "PUT /other.txt HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/other.txt").header() + "\r\n",
       "HTTP/1.1 411 Length Required\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: "
       "27\r\n"
       "Connection: close\r\n\r\n",
       "Error 411: Length Required\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(c.request));
    client.shutdown_sending(); // a kept connection ends behind the one request
    std::string raw = client.read_all();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(raw, m, head_pattern(c.head), std::regex_constants::match_continuous))
        << raw;
    if (c.rest != nullptr) {
      EXPECT_EQ(m.suffix().str(), c.rest);
    }
  }
}

// A whole reply on a connection that ends after it waits in the kernel for
// the end's FIN, but only where the end follows at once: a callback that
// answers and then goes on must not have its reply held back while it runs
// (the kernel lets a held reply go only some 200 ms later). The quickest of
// three tries counts, so a loaded machine's pause does not.
TEST_F(ReplyTest, AWholeReplyThatEndsItsConnectionComesAtOnce) {
  write_file("a.txt", "hello");
  // Shared with the callback, which may still wait when a failed assertion ends the test.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int answered = 0, released = 0;
  };
  auto gate = std::make_shared<Gate>();
  on_request = [gate](mg_connection *conn, mg_request_info *ri) -> void * {
    if (strcmp(ri->uri, "/refused") != 0) return nullptr;
    mg_send_error_reply(conn, 403, "Forbidden", "not here");
    std::unique_lock<std::mutex> hold(gate->lock);
    int mine = ++gate->answered;
    gate->changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate->released >= mine; });
    return conn;
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  ASSERT_EQ(get("/a.txt").status, 200); // the first request sets up the file watches
  struct Case {
    const char *target;
    int status;
  } cases[] = {{"/a.txt", 200}, {"/missing.txt", 404}, {"/refused", 403}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    auto quickest = std::chrono::milliseconds(10000);
    for (int i = 0; i < 3; i++) {
      Client client(port_);
      auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.send(std::string("GET ") + c.target +
                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      Reply reply;
      ASSERT_TRUE(client.read_reply(&reply));
      quickest = std::min(quickest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
      EXPECT_EQ(reply.status, c.status);
      std::lock_guard<std::mutex> hold(gate->lock);
      gate->released = gate->answered;
      gate->changed.notify_all();
    }
    EXPECT_LT(quickest.count(), 120);
  }
}
