// held_connections_test.cpp: connections that wait hold no worker, TLS
// handshakes included. A crowd of them, all at once against one context
// with its default worker count, leaves normal requests answered at once,
// and each of the crowd is closed when its deadline comes; TLS requests
// pipelined in one write are all answered.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "held_sockets.h"
#include "tls_fixture.h"

using namespace tls_test;

TEST(HeldConnections, ACrowdThatWaitsHoldsNoWorker) {
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "not enough descriptors";
  // Longer than the checks of normal requests below take at their worst
  // (their own 1 s limits and a curl start): a close is timed when the watch
  // sees it, and the watch starts after them.
  const int head_ms = 4000;
  const int plain = closed_port();
  Engine e; // num_threads stays at its default
  ASSERT_TRUE(e.start({"listening_ports", "127.0.0.1:" + std::to_string(plain) + ",127.0.0.1:0s",
                       "ssl_certificate", certificates().server_pem, "document_root",
                       certificates().docroot, "enable_keep_alive", "yes", "request_timeout_ms",
                       std::to_string(head_ms), "io_timeout_ms", std::to_string(head_ms)}))
      << e.all_messages();
  const int tls = e.port;
  struct Group {
    const char *name;
    int count;
    int port;
    std::string opening;
    std::string trickle;
    bool answered; // at once; the deadline runs from the reply (or the last byte)
  } groups[] = {
      {"send nothing", 200, plain, "", "", false},
      {"stop in the middle of a head", 100, plain, "GET /files/big.bin HTTP/1.1\r\nHost: x\r\n", "",
       false},
      {"trickle a head a byte at a time", 50, plain, "",
       "GET /files/big.bin HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a'), false},
      // A body is collected before its request is answered; the gap in it
      // ends the connection.
      {"stop in the middle of a body", 50, plain,
       "POST /files/none HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789", "", false},
      {"never start the TLS handshake", 50, tls, "", "", false},
  };
  std::vector<HeldSocket> crowd;
  for (const Group &g : groups) {
    for (int i = 0; i < g.count; i++) {
      crowd.push_back(hold_socket(g.port, g.opening));
      crowd.back().trickle = g.trickle;
    }
  }
  usleep(200000);

  // While they stand, normal requests on both ports are answered within 1 s.
  HeldSocket normal = hold_socket(plain, "GET /normal HTTP/1.0\r\n\r\n");
  ASSERT_GE(normal.fd, 0);
  timeval second{1, 0};
  setsockopt(normal.fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  EXPECT_NE(read_until_close(normal.fd).find("is_ssl=0 method=GET uri=/normal"), std::string::npos);
  close(normal.fd);
  std::string out =
      run_command_with_errors("curl -sS -m 1 --cacert " + shell_quote(certificates().cert_only) +
                              " https://localhost:" + std::to_string(tls) + "/normal");
  EXPECT_NE(out.find("is_ssl=1 method=GET uri=/normal"), std::string::npos) << out;

  watch_until_closed(crowd, std::chrono::milliseconds(head_ms + 3000));
  size_t at = 0;
  for (const Group &g : groups) {
    SCOPED_TRACE(g.name);
    int open = 0, early = 0, late = 0, unanswered = 0;
    for (int i = 0; i < g.count; i++, at++) {
      const HeldSocket &s = crowd[at];
      ASSERT_GE(s.fd, 0);
      open += !s.is_closed;
      early += s.is_closed && s.waited_ms() < head_ms - 100;
      late += s.is_closed && s.waited_ms() > head_ms + 1000;
      unanswered += g.answered && s.received.rfind("HTTP/1.1 404", 0) != 0;
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(unanswered, 0);
  }
  close_all(crowd);
}

TEST(HeldConnections, RequestsPipelinedInOneTlsWriteAreAllAnswered) {
  Engine e;
  ASSERT_TRUE(e.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate",
                       certificates().server_pem, "enable_keep_alive", "yes"}))
      << e.all_messages();
  // The second and third heads reach the engine decrypted along with the
  // first: no socket event announces them.
  std::string py =
      "import socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=10),\n"
      "                    server_hostname='localhost')\n"
      "s.sendall(b''.join(b'GET /p%d HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' % i for i in range(3)))\n"
      "got = b''\n"
      "while got.count(b'uri=/p') < 3:\n"
      "    part = s.recv(4096)\n"
      "    if not part:\n"
      "        break\n"
      "    got += part\n"
      "print(got.count(b'is_ssl=1 method=GET uri=/p'))\n";
  std::string out = run_python_client(py, e.port);
  EXPECT_EQ(out, "3\n");
}
