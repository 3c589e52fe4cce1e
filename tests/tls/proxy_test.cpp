// The forward proxy of "p" ports against real targets on loopback: target
// forms, the default port, headers and bodies passed on unchanged, the cases
// that get no reply, and CONNECT tunnels carrying TLS from curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tls_fixture.h"

using namespace tls_test;

// Drives an engine with a proxy port over real loopback sockets and checks both sides: what the
// client gets back and which bytes the target recorded. The plain forwarding and tunnel tests
// start a TargetServer that gives this fixed reply, send a request with round_trip and then read
// target.requests(). Later tests cover the failures: targets that get no reply, refused CONNECT
// requests, an idle tunnel during stop and a target that stays silent.
static const char kTargetReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ntarget";

// Port 0 lets the system choose a free port, which the tests then read from proxy.port; the "p"
// makes it a proxy port.
static std::vector<std::string> proxy_options() {
  return {"listening_ports", "127.0.0.1:0p", "num_threads", "4"};
}

TEST(Proxy, ForwardsTheRequestToTheTargetAndCopiesItsReply) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  TargetServer target(kTargetReply);
  ASSERT_TRUE(target.ok());
  std::string tp = std::to_string(target.port());
  // Longer than the 512-byte formatting buffer: must still pass whole.
  std::string cookie(1500, 'c');
  // Everything here must reach the target byte for byte, including the empty header with its
  // trailing blank and Proxy-Connection.
  std::string headers = "Host: example.test\r\nUser-Agent: t/1\r\nCookie: " + cookie +
                        "\r\nX-Empty: \r\nProxy-Connection: Keep-Alive\r\n\r\n";
  struct Case {
    const char *name;
    std::string request_line;
    std::string forwarded_line;
  } cases[] = {
      {"absolute form with port", "GET http://127.0.0.1:" + tp + "/a/b?c HTTP/1.1\r\n",
       "GET /a/b?c HTTP/1.1\r\n"},
      {"host:port/path without scheme", "GET 127.0.0.1:" + tp + "/x%20y HTTP/1.0\r\n",
       "GET /x%20y HTTP/1.0\r\n"},
      {"host name", "HEAD http://localhost:" + tp + "/ HTTP/1.1\r\n", "HEAD / HTTP/1.1\r\n"},
  };
  // The target keeps its requests across the rows, so the expected count grows by one with each
  // row. A request sent twice or left out would break the size check.
  size_t seen = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(round_trip(proxy.port, k.request_line + headers), kTargetReply);
    std::vector<std::string> got = target.requests(++seen);
    ASSERT_EQ(got.size(), seen);
    // Only the request line changes: scheme, host and port go and the path with its query stays,
    // still encoded as in "/x%20y".
    EXPECT_EQ(got.back(), k.forwarded_line + headers);
  }
}

TEST(Proxy, DefaultPortIs80) {
  // A loopback alias keeps port 80 of 127.0.0.1 free for others.
  TargetServer target(kTargetReply, "127.80.0.1", 80);
  if (!target.ok()) GTEST_SKIP() << "cannot bind 127.80.0.1:80 here";
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  EXPECT_EQ(round_trip(proxy.port, "GET http://127.80.0.1/x HTTP/1.0\r\n\r\n"), kTargetReply);
  std::vector<std::string> got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  // The request had no headers, and the comparison is exact, so the proxy must not add any of its
  // own.
  EXPECT_EQ(got[0], "GET /x HTTP/1.0\r\n\r\n");
}

TEST(Proxy, ForwardsRequestBodies) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  TargetServer target(kTargetReply);
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/up";
  std::string body;
  for (int i = 0; i < 70000; i++) body += static_cast<char>('a' + i % 26);
  std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char *name;
    const char *method;
    std::string headers;
    std::string reply;
  } cases[] = {
      {"POST", "POST", headers + "\r\n", kTargetReply},
      {"POST expecting 100-continue", "POST", headers + "Expect: 100-continue\r\n\r\n",
       std::string("HTTP/1.1 100 Continue\r\n\r\n") + kTargetReply},
      {"PUT", "PUT", headers + "\r\n", kTargetReply},
  };
  size_t seen = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string method = k.method;
    EXPECT_EQ(
        round_trip(proxy.port, method + " " + url + " HTTP/1.1\r\nHost: t\r\n" + k.headers + body),
        k.reply);
    std::vector<std::string> got = target.requests(++seen);
    ASSERT_EQ(got.size(), seen);
    std::string want = method + " /up HTTP/1.1\r\nHost: t\r\n" + k.headers;
    EXPECT_EQ(got.back().substr(0, want.size()), want);
    EXPECT_TRUE(got.back().size() == want.size() + body.size() &&
                got.back().substr(want.size()) == body)
        << "body of " << got.back().size() - want.size() << " bytes differs";
  }
  // A POST without a length cannot be forwarded: the client is told.
  std::string reply = round_trip(proxy.port, "POST " + url + " HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 411 Length Required\r\n", 0), 0u) << reply;
}

TEST(Proxy, TargetsThatCannotBeServedGetNoReply) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  // A port that nobody listens on, for the row whose connect must be refused.
  int refused = closed_port();
  struct Case {
    const char *name;
    std::string target;
    // For the unresolvable host the expected text stops before the reason, whose wording belongs
    // to the resolver.
    std::string message; // empty: nothing is logged
  } cases[] = {
      {"path only", "/x", ""},
      {"no path after the host", "http://127.0.0.1:8080", ""},
      {"unresolvable host", "http://no-such-host.invalid/x",
       "mg_connect: gethostbyname(no-such-host.invalid): "},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(refused) + "/x",
       "mg_connect: connect(127.0.0.1:" + std::to_string(refused) + "): Connection refused"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The empty text means that the connection was closed without a single byte, not even an error
    // status.
    EXPECT_EQ(round_trip(proxy.port, "GET " + k.target + " HTTP/1.1\r\nHost: h\r\n\r\n"), "");
    if (!k.message.empty()) {
      EXPECT_TRUE(proxy.logged(k.message)) << proxy.all_messages();
    }
  }
}

TEST(Proxy, CurlGoesThroughForHttpAndThroughATunnelForHttps) {
  Engine proxy, tls;
  ASSERT_TRUE(proxy.start(proxy_options()));
  ASSERT_TRUE(
      tls.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", certificates().server_pem}))
      << tls.all_messages();
  TargetServer target(kTargetReply);
  std::string via = " --proxy http://127.0.0.1:" + std::to_string(proxy.port) + " ";

  std::string out = run_command_with_errors(
      "curl -sS" + via + "http://127.0.0.1:" + std::to_string(target.port()) + "/plain");
  EXPECT_EQ(out, "target");
  out = run_command_with_errors("curl -sS" + via + "--cacert " +
                                shell_quote(certificates().cert_only) +
                                " https://localhost:" + std::to_string(tls.port) + "/tunnel");
  EXPECT_EQ(out, "is_ssl=1 method=GET uri=/tunnel body=");
}

TEST(Proxy, TunnelRelaysUntilTheTargetCloses) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  TargetServer target(kTargetReply);
  // Bytes sent right behind the CONNECT head belong to the tunnel too.
  std::string reply =
      round_trip(proxy.port, "CONNECT 127.0.0.1:" + std::to_string(target.port()) +
                                 " HTTP/1.1\r\nHost: t\r\n\r\nGET /inside HTTP/1.0\r\n\r\n");
  // The proxy's own head carries its Date; the target's bytes follow it unchanged.
  std::smatch head;
  ASSERT_TRUE(
      std::regex_search(reply, head,
                        std::regex("^HTTP/1\\.1 200 Connection established\r\nDate: [^\r\n]* "
                                   "GMT\r\n\r\n")))
      << reply;
  EXPECT_EQ(head.suffix().str(), kTargetReply);
  std::vector<std::string> got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "GET /inside HTTP/1.0\r\n\r\n");
}

TEST(Proxy, ConnectErrors) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  int refused = closed_port();
  std::string reply = round_trip(proxy.port, "CONNECT 127.0.0.1:" + std::to_string(refused) +
                                                 " HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
  EXPECT_TRUE(proxy.logged("mg_connect: connect(127.0.0.1:" + std::to_string(refused) + "): "));
  for (const char *target : {"example.test", "example.test:0", "example.test:80/x", ":443"}) {
    SCOPED_TRACE(target);
    reply =
        round_trip(proxy.port, std::string("CONNECT ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  }
}

TEST(Proxy, StopEndsAnIdleTunnel) {
  Engine proxy;
  ASSERT_TRUE(proxy.start(proxy_options()));
  TargetServer quiet("");
  int fd = connect_loopback(proxy.port);
  ASSERT_GE(fd, 0);
  // The target answers nothing until it reads a whole request, which never comes.
  send_all(fd,
           "CONNECT 127.0.0.1:" + std::to_string(quiet.port()) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) head += byte;
  ASSERT_EQ(head.rfind("HTTP/1.1 200 Connection established\r\n", 0), 0u) << head;
  proxy.stop(); // returns although both ends of the tunnel stay open
  EXPECT_EQ(read_until_close(fd), "");
  close(fd);
}

TEST(Proxy, ATargetThatNeverAnswersMeetsTheIoDeadline) {
  Engine proxy;
  ASSERT_TRUE(proxy.start({"listening_ports", "127.0.0.1:0p", "io_timeout_ms", "600"}));
  // The kernel completes the target's handshakes; nothing ever reads or answers.
  int target = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(target, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(target, 8), 0);
  getsockname(target, reinterpret_cast<sockaddr *>(&sa), &len);
  int fd = connect_loopback(proxy.port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  send_all(fd, "GET http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
                   "/x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(read_until_close(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(fd);
  close(target);
}
