// request_loop_test.cpp: reading and parsing request heads, the error
// replies of the request loop, keep-alive and request boundaries, and
// hostile input that must neither crash the worker nor leak a descriptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"

class RequestLoopTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("a.txt", "hello");
    write_file("b.txt", "world!");
  }
};

struct HeadCase {
  const char *name;
  std::string raw;
  int status;       // 0: closed without a reply
  const char *body; // expected body, or null to skip
};

// What the client of a case got: nothing, or one reply whose length is true.
static void expect_reply(const HeadCase &c, const std::string &raw) {
  if (c.status == 0) {
    EXPECT_EQ(raw, "");
    return;
  }
  Reply r = parse_reply(raw);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  if (c.body != nullptr) {
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RequestLoopTest, HeadsAndTheirReplies) {
  const std::string big(17000, 'a');
  const HeadCase cases[] = {
      {"plain request", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
      {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: x\n\n", 200, "hello"},
      {"HTTP/1.0", "GET /a.txt HTTP/1.0\r\n\r\n", 200, "hello"},
      {"OPTIONS", "OPTIONS /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 200, ""},
      {"a method the engine does not know", "PATCH /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 501,
       "Error 501: Not Implemented\nMethod PATCH is not implemented"},
      {"lower-case method", "get /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 501, nullptr},
      {"a method that is no token", "G\"T /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 400,
       "Error 400: Bad Request\nCannot parse HTTP request: [G\"T]"},
      {"target without a slash", "GET a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
      {"no HTTP/ prefix", "GET /a.txt FTP/1.1\r\n\r\n", 400, nullptr},
      {"version 2.0", "GET /a.txt HTTP/2.0\r\n\r\n", 505,
       "Error 505: HTTP version not supported\n"},
      {"version 1.2", "GET /a.txt HTTP/1.2\r\n\r\n", 505, nullptr},
      {"head larger than the buffer", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: " + big + "\r\n\r\n",
       413, "Error 413: Request Too Large\n"},
      {"tab in a complete head", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\tb\r\n\r\n", 200, "hello"},
      {"tab in an incomplete head", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\tb\r\n", 0, nullptr},
      {"zero byte in an incomplete head", std::string("GET /a.txt\0 HTTP/1.1\r\n", 23), 0, nullptr},
      {"head cut short", "GET /a.txt HTTP/1.1\r\nHost:", 0, nullptr},
      {"control byte in a complete head's value",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: \x01\r\n\r\n", 400,
       "Error 400: Bad Request\nCannot parse HTTP request: [GET]"}, // no more of the head
      {"nothing at all", "", 0, nullptr},
      {"bytes above 0x7f", "\x80\xff /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 400, nullptr},
      {"only an empty line", "\r\n\r\n", 400, nullptr},
  };
  ASSERT_TRUE(start());
  for (const HeadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.raw);
    shutdown(client.fd(), SHUT_WR);
    expect_reply(c, client.read_all());
  }
}

// A head that trickles in a byte at a time is found where its end falls,
// also when the end straddles two reads.
TEST_F(RequestLoopTest, HeadsArrivingAByteAtATime) {
  const HeadCase cases[] = {
      {"CR LF ends", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
      {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: x\n\n", 200, "hello"},
      {"LF CR LF", "GET /a.txt HTTP/1.1\nHost: x\n\r\n", 200, "hello"},
      {"control byte in an incomplete head", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: \x01", 0,
       nullptr},
  };
  ASSERT_TRUE(start());
  for (const HeadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    for (char byte : c.raw) {
      client.send(std::string(1, byte));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.shutdown_sending();
    expect_reply(c, client.read_all());
  }
}

TEST_F(RequestLoopTest, RequestRecordFields) {
  struct Seen {
    std::string method, uri, version, last_name, last_value;
    int count = 0;
  };
  Shared<Seen> shared;
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    Seen seen = {ri->request_method, ri->uri, ri->http_version, "", "", ri->header_count};
    if (ri->header_count > 0) {
      seen.last_name = ri->headers[ri->header_count - 1].name;
      seen.last_value = ri->headers[ri->header_count - 1].value;
    }
    shared.set(seen);
    mg_printf(conn, "HTTP/1.1 204 No Content\r\n\r\n");
    return (void *)"done";
  };
  ASSERT_TRUE(start());

  exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Seen seen = shared.get();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.uri, "/");
  EXPECT_EQ(seen.version, "1.1");
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.last_name, "Host");
  EXPECT_EQ(seen.last_value, "x");

  std::string many = "POST /p HTTP/1.0\r\n";
  for (int i = 0; i < 70; i++)
    many += "H" + std::to_string(i) + ":   v" + std::to_string(i) + " \r\n";
  exchange(many + "\r\n");
  seen = shared.get();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.count, 64);
  EXPECT_EQ(seen.last_name, "H63");
  EXPECT_EQ(seen.last_value, "v63 "); // blanks after the colon skipped, trailing ones kept
}

// A connection holds its request record only while a request is under
// way: the record one connection gave back when it turned idle serves the
// next request of another. Each request sees its own peer and a fresh
// record, whether it comes after an idle turn or pipelined behind another.
TEST_F(RequestLoopTest, EveryRequestOfKeptConnectionsSeesItsOwnPeer) {
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    std::string body = std::to_string(ri->remote_port) + " " + ri->uri + " " +
                       std::to_string(ri->status_code) + (ri->remote_user ? " user" : "");
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", (int)body.size(),
              body.c_str());
    return (void *)"done";
  };
  // One worker: each connection's next request takes the record another gave back.
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "num_threads", "1"}));
  Client clients[2] = {Client(port_), Client(port_)};
  int ports[2];
  for (int i = 0; i < 2; i++) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    ASSERT_EQ(getsockname(clients[i].fd(), reinterpret_cast<sockaddr *>(&sin), &length), 0);
    ports[i] = ntohs(sin.sin_port);
  }
  struct Turn {
    int client;
    std::vector<std::string> uris; // sent at once: all but the first pipelined
  } turns[] = {
      {0, {"/a"}}, {1, {"/b"}}, {0, {"/c"}}, {1, {"/d", "/e"}}, {0, {"/f", "/g", "/h"}},
      {1, {"/i"}},
  };
  for (const Turn &t : turns) {
    std::string raw;
    for (const std::string &uri : t.uris) raw += "GET " + uri + " HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(clients[t.client].send(raw));
    for (const std::string &uri : t.uris) {
      SCOPED_TRACE(uri);
      Reply r;
      ASSERT_TRUE(clients[t.client].read_reply(&r));
      EXPECT_EQ(r.body, std::to_string(ports[t.client]) + " " + uri + " -1");
    }
  }
}

TEST_F(RequestLoopTest, PlainDecimalContentLengthsFrameTheBody) {
  struct Case {
    const char *header;
    const char *sent;
    std::string read;
  } cases[] = {
      {"12", "0123456789AB", "0123456789AB"},
      {"  5", "12345", "12345"},  // blanks after the colon are skipped
      {"5 \t", "12345", "12345"}, // and blanks after the number too
      {"0", "", ""},
  };
  Shared<std::string> got;
  on_request = [&](mg_connection *conn, mg_request_info *) -> void * {
    char buf[64];
    int n = mg_read(conn, buf, sizeof buf);
    got.set(std::string(buf, n > 0 ? (size_t)n : 0));
    mg_printf(conn, "HTTP/1.1 204 No Content\r\n\r\n");
    return (void *)"done";
  };
  ASSERT_TRUE(start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    got.set("unset");
    exchange(std::string("POST /p HTTP/1.0\r\nContent-Length: ") + c.header + "\r\n\r\n" + c.sent);
    EXPECT_EQ(got.get(), c.read);
  }
}

// Heads that a proxy in front could read another way than the engine does.
// Each is answered 400 (501 for a coding other than chunked, 413 for a
// length beyond 64 bits) and the connection closes: the request pipelined behind
// it is never read as one, so no request can be smuggled past the proxy.
// The harmless lenience stays.
TEST_F(RequestLoopTest, AmbiguousHeadsAreRefusedAndCloseTheConnection) {
  std::string many = "GET /a.txt HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 64; i++) many += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char *name;
    std::string head;
    int status; // 200 (hello served), 405 or 501: the connection goes on
  } cases[] = {
      {"bare CR inside a header line",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\rContent-Length: 3\r\n\r\n", 400},
      {"bare CR ending the request line", "GET /a.txt HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"bare CR ending a header line", "GET /a.txt HTTP/1.1\r\nHost: x\r\r\n\r\n", 400},
      {"blank before the colon", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length : 3\r\n\r\n",
       400},
      {"tab before the colon", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length\t: 3\r\n\r\n",
       400},
      {"folded header line", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\r\n Content-Length: 3\r\n\r\n",
       400},
      {"line without a colon",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nX-No-Colon\r\nContent-Length: 3\r\n\r\n", 400},
      {"empty header name", "GET /a.txt HTTP/1.1\r\nHost: t\r\n: 3\r\n\r\n", 400},
      {"length with letters", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3abc\r\n\r\n",
       400},
      {"negative length", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: -3\r\n\r\n", 400},
      {"signed length", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: +3\r\n\r\n", 400},
      {"length as a list", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"empty length", "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: \r\n\r\n", 400},
      {"length beyond 64 bits",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
      {"two different lengths",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 0\r\n\r\nabc", 400},
      {"length past the 64th header line", many + "Content-Length: 3\r\n\r\n", 400},
      {"chunked body beside a length",
       "POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunks malformed",
       "POST /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n", 400},
      {"chunked body",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200},
      {"a method the engine does not know, its body framed by its length",
       "FOO /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 501},
      {"two equal lengths",
       "POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: x\n\n", 200},
      {"zero byte in a header value",
       std::string("GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 40), 400},
      {"control byte in a header value", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\x01b\r\n\r\n",
       400},
      {"DEL in a header value", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\x7f\r\n\r\n", 400},
      {"decoded zero byte in the target", "GET /a.txt%00.html HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"decoded line feed in the target", "GET /a%0a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"tab in a header value", "GET /a.txt HTTP/1.1\r\nHost: t\r\nX: a\tb\r\n\r\n", 200},
      {"the authority form", "GET t:80 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"* outside OPTIONS", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"the absolute form", "GET http://t:1/a.txt HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"HTTP/1.1 without a Host header", "GET /a.txt HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /a.txt HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"two Host headers in HTTP/1.0", "GET /a.txt HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"a Host that is no host name", "GET /a.txt HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400},
      {"HTTP/1.0 without a Host header", "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200},
      {"a Host with a port", "GET /a.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
      {"64 header lines", many + "\r\n", 200},
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(c.head + "GET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(client.read_reply(&r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 || c.status == 405 || c.status == 501) {
      if (c.status == 200) {
        EXPECT_EQ(r.body, "hello");
      }
      ASSERT_TRUE(client.read_reply(&r));
      EXPECT_EQ(r.body, "world!");
    } else {
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_EQ(client.read_all(), ""); // the request behind it was never read as one
    }
  }
}

TEST_F(RequestLoopTest, KeepAliveRules) {
  struct Case {
    const char *option, *version, *connection;
    bool kept;
  } cases[] = {
      {"yes", "1.1", nullptr, true},
      {"yes", "1.0", nullptr, false},
      {"yes", "1.0", "keep-alive", true},
      {"yes", "1.1", "Keep-Alive", true},
      {"yes", "1.1", "close", false},
      {"yes", "1.0", "keep-alive, TE", true}, // a list of tokens
      {"yes", "1.0", "TE,Keep-Alive", true},
      {"yes", "1.1", "TE, close", false},
      {"yes", "1.1", "TE", true},
      {"yes", "1.0", "TE", false},
      {"yes", "1.1", "keep-alive, close", false}, // close wins
      {"yes", "1.1", "closed", true},             // another token
      {"no", "1.1", nullptr, false},
      {"no", "1.0", "keep-alive", false},
      {"Yes", "1.1", nullptr, false}, // the option is compared exactly, unlike the listing's
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.version + " " +
                 (c.connection ? c.connection : "-"));
    ASSERT_TRUE(start({"enable_keep_alive", c.option}));
    std::string head = std::string("GET /a.txt HTTP/") + c.version + "\r\nHost: t\r\n";
    if (c.connection) head += std::string("Connection: ") + c.connection + "\r\n";
    {
      Client client(port_);
      ASSERT_TRUE(client.send(head + "\r\n"));
      Reply r;
      ASSERT_TRUE(client.read_reply(&r));
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(r.header("connection"), c.kept ? "keep-alive" : "close");
      if (c.kept) {
        ASSERT_TRUE(client.send(head + "\r\n"));
        ASSERT_TRUE(client.read_reply(&r));
        EXPECT_EQ(r.body, "hello");
      } else {
        EXPECT_TRUE(client.peer_closed());
      }
    }
    stop();
  }
}

TEST_F(RequestLoopTest, PipelinedRequestsAndUnreadBodiesKeepTheirBoundaries) {
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  Client client(port_);
  // Two requests in one segment, then a POST whose body no handler reads
  // (a file takes no POST), followed by another request in the same segment.
  ASSERT_TRUE(
      client.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: "
                  "20\r\n\r\n01234567890123456789GET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  const char *expected[] = {"hello", "world!", nullptr, "world!", "world!"};
  for (const char *body : expected) {
    Reply r;
    ASSERT_TRUE(client.read_reply(&r));
    EXPECT_EQ(r.status, body != nullptr ? 200 : 405);
    if (body != nullptr) {
      EXPECT_EQ(r.body, body);
    }
  }
  // A body that arrives after its head is collected before the reply, and
  // what follows it is the next request.
  ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n"));
  ASSERT_TRUE(client.send("abc"));
  ASSERT_TRUE(client.send("defGET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.status, 405);
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.body, "world!");
}

// Pages whose length is known only at their end go to HTTP/1.1 clients in
// chunks, and the connection stays for the request behind them: a listing
// (a write per row), an include page (with an included file and a
// command's output copied through) and the redirect to the folder's slash.
TEST_F(RequestLoopTest, PagesOfUnknownLengthKeepAKeptConnection) {
  for (int i = 0; i < 200; i++) write_file("list/file" + std::to_string(i) + ".txt", "x");
  write_file("part.txt", "[part]");
  write_file("page.shtml",
             "a <!--#include virtual=\"/part.txt\" --> b <!--#exec \"printf cmd\" --> c");
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "enable_directory_listing", "yes"}));
  Client client(port_);
  ASSERT_TRUE(client.send("GET /list/ HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /page.shtml HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /list HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("connection"), "keep-alive");
  EXPECT_NE(r.body.find("file199.txt</a>"), std::string::npos);
  EXPECT_EQ(r.body.compare(r.body.size() - 22, 22, "</table></body></html>"), 0);
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "a [part] b cmd c");
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("content-length"), "0");
  ASSERT_TRUE(client.read_reply(&r));
  EXPECT_EQ(r.body, "hello");
}

// These replies carry no Content-Length: their end is the end of the
// connection, so a kept connection must close behind them even though the
// client asked to keep it (and a request pipelined behind stays unanswered).
TEST_F(RequestLoopTest, RepliesWithoutALengthEndAKeptConnection) {
  write_file("list/x.txt", "x");
  write_file("page.shtml", "ssi page");
  write_file("run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncgi'\n", 0755);
  write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  ASSERT_TRUE(
      start({"enable_keep_alive", "yes", "enable_directory_listing", "yes", "authentication_domain",
             "site", "put_delete_passwords_file", base_ + "/put.passwd"}));
  struct Case {
    const char *name;
    std::string raw;
    const char *status_line;
  } cases[] = {
      {"directory listing to HTTP/1.0", "GET /list/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"include page to HTTP/1.0", "GET /page.shtml HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"CGI output", "GET /run.cgi HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
      {"PUT of a file",
       "PUT /new.txt HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/new.txt").header() +
           "Content-Length: 3\r\n\r\nnew",
       "HTTP/1.1 201 OK"},
      {"PUT of a directory",
       "PUT /newdir/ HTTP/1.1\r\nHost: t\r\n" + Digest("PUT", "/newdir/").header() +
           "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 201 OK"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    struct timeval wait = {3, 0}; // an engine that keeps the connection fails sooner
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_TRUE(client.send(c.raw + "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string all = client.read_all();
    EXPECT_TRUE(client.peer_closed(0)); // closed, not merely silent
    EXPECT_EQ(all.compare(0, strlen(c.status_line), c.status_line), 0) << all;
    EXPECT_EQ(all.find("hello"), std::string::npos) << all;
    EXPECT_EQ(all.find("Connection: keep-alive"), std::string::npos) << all;
  }
}

TEST_F(RequestLoopTest, HostileClientsLeaveTheWorkerServing) {
  std::atomic<int> body_reads{0};
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    if (std::string(ri->uri) != "/body") return nullptr;
    char buf[100];
    while (mg_read(conn, buf, sizeof buf) > 0) {
    }
    body_reads++;
    return (void *)"done";
  };
  ASSERT_TRUE(start({"num_threads", "1", "enable_keep_alive", "yes"}));
  std::string controls;
  for (int c = 1; c < 32; c++) controls += (char)c;
  const std::string attacks[] = {
      "",                                     // connect and close
      "GET /a.txt HTTP/1.1\r\nHost: t\r\nHo", // closes mid-head
      "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789", // closes mid-body
      "POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 99999\r\n\r\nxyz", // unread body, then
                                                                             // close
      "GET /" + controls + " HTTP/1.1\r\nHost: t\r\n\r\n", // control bytes in a complete head
      controls,                                            // control bytes alone
      std::string(5000, '\n'),
      "GET /a.txt HTTP/1.1\r\nHost: t\r\n" + std::string(70, 'X') + ":y\r\n" +
          std::string(40000, 'z'),
  };
  for (const std::string &attack : attacks) {
    Client client(port_);
    client.send(attack);
    client.close_now();
  }
  // The single worker has survived all of it and serves the next client.
  EXPECT_EQ(get("/a.txt").body, "hello");
  EXPECT_EQ(body_reads, 1);
}
