// TLS on "s" ports: start-up checks and messages, the order of the SSL
// initialisation event, real clients (curl, Python, openssl s_client), the
// protocol floor, plain-text clients, the engine's own outbound client
// handshake and many concurrent TLS clients.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal.h"
#include "tls_fixture.h"

using namespace tls_test;

static std::vector<std::string> tls_options(std::vector<std::string> extra = {}) {
  std::vector<std::string> o = {"listening_ports",         "127.0.0.1:0s", "ssl_certificate",
                                certificates().server_pem, "num_threads",  "4"};
  o.insert(o.end(), extra.begin(), extra.end());
  return o;
}

TEST(SslStart, RefusesWhatCannotServeTls) {
  const Certificates &c = certificates();
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {"s port without a certificate",
       {"listening_ports", "127.0.0.1:0s"},
       "Cannot add SSL socket, is -ssl_cert option set?"},
      {"certificate without its key",
       {"listening_ports", "127.0.0.1:0s", "ssl_certificate", c.cert_only},
       "set_ssl_option: cannot open " + c.cert_only + ": error:"},
      {"key without a certificate",
       {"listening_ports", "127.0.0.1:0", "ssl_certificate", c.key_only},
       "set_ssl_option: cannot open " + c.key_only + ": error:"},
      {"missing certificate file",
       {"listening_ports", "127.0.0.1:0", "ssl_certificate", c.dir + "/none.pem"},
       "set_ssl_option: cannot open " + c.dir + "/none.pem: error:"},
      {"missing chain file", tls_options({"ssl_chain_file", c.dir + "/no-chain.pem"}),
       "set_ssl_option: cannot open " + c.dir + "/no-chain.pem: error:"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Engine e;
    EXPECT_FALSE(e.start(k.options));
    EXPECT_TRUE(e.logged(k.message)) << e.all_messages();
  }
}

TEST(SslStart, ChainFileStartingWithTheCertificateIsAccepted) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options({"ssl_chain_file", certificates().cert_only})))
      << e.all_messages();
  std::string out =
      run_command_with_errors("curl -sS --cacert " + shell_quote(certificates().cert_only) +
                              " https://localhost:" + std::to_string(e.port) + "/chain");
  EXPECT_NE(out.find("is_ssl=1 method=GET uri=/chain"), std::string::npos) << out;
}

TEST(SslStart, InitEventSeesTheContextBeforeTheCertificate) {
  Engine ok;
  ASSERT_TRUE(ok.start(tls_options())) << ok.all_messages();
  EXPECT_EQ(ok.ssl_init_events.load(), 1);
  EXPECT_EQ(ok.certificate_at_ssl_init.load(), 0);

  // The event comes even when the certificate then fails to load.
  Engine failing;
  EXPECT_FALSE(failing.start(
      {"listening_ports", "127.0.0.1:0", "ssl_certificate", certificates().cert_only}));
  EXPECT_EQ(failing.ssl_init_events.load(), 1);

  Engine plain;
  ASSERT_TRUE(plain.start({"listening_ports", "127.0.0.1:0"}));
  EXPECT_EQ(plain.ssl_init_events.load(), 0);
}

TEST(SslClients, RealClientsCompleteTheHandshake) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options())) << e.all_messages();
  std::string port = std::to_string(e.port);
  std::string ca = shell_quote(certificates().cert_only);
  std::string py = "import http.client, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
                   "c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx)\n"
                   "c.request('GET', '/python')\n"
                   "r = c.getresponse()\n"
                   "print(r.status, c.sock.version(), r.read().decode())\n";
  struct Case {
    const char *name;
    std::string command;
    std::string expect;
  } cases[] = {
      {"curl", "curl -sS --cacert " + ca + " https://localhost:" + port + "/curl",
       "is_ssl=1 method=GET uri=/curl"},
      {"python ssl", python() + " -c " + shell_quote(py) + " " + ca + " " + port,
       "200 TLSv1.3 is_ssl=1 method=GET uri=/python"},
      {"openssl s_client",
       "printf 'GET /s_client HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet"
       " -verify_return_error -CAfile " +
           ca + " -servername localhost -connect 127.0.0.1:" + port,
       "is_ssl=1 method=GET uri=/s_client"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string out = run_command_with_errors(k.command);
    EXPECT_NE(out.find(k.expect), std::string::npos) << out;
  }
}

TEST(SslClients, OnlyTls12AndNewerAreOffered) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options())) << e.all_messages();
  struct Case {
    const char *flag;
    bool works;
  } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.flag);
    // Security level 0 lets the client offer the old versions at all.
    std::string out = run_command_with_errors("printf 'GET /v HTTP/1.0\\r\\n\\r\\n' | openssl "
                                              "s_client -quiet -cipher DEFAULT@SECLEVEL=0 " +
                                              std::string(k.flag) +
                                              " -connect 127.0.0.1:" + std::to_string(e.port));
    EXPECT_EQ(out.find("is_ssl=1") != std::string::npos, k.works) << out;
  }
}

TEST(SslClients, PlainTextClientIsClosedWithoutReply) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options())) << e.all_messages();
  std::string reply = round_trip(e.port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
  // The worker goes on serving TLS clients.
  std::string out =
      run_command_with_errors("curl -sS --cacert " + shell_quote(certificates().cert_only) +
                              " https://localhost:" + std::to_string(e.port) + "/after");
  EXPECT_NE(out.find("is_ssl=1 method=GET uri=/after"), std::string::npos) << out;
}

TEST(SslClients, StopEndsAHandshakeThatWaitsForItsClient) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options())) << e.all_messages();
  // This client connects and sends nothing, so the handshake cannot move on by itself. A stop that
  // waited for the client would hang the test at e.stop().
  int fd = connect_loopback(e.port);
  ASSERT_GE(fd, 0);
  usleep(100000); // a worker now waits in the handshake for a client hello
  e.stop();       // returns although the client never speaks
  // An empty result means that the server sent no bytes at all before the connection ended.
  EXPECT_EQ(read_until_close(fd), "");
  close(fd);
}

TEST(SslClients, BodiesAndKeptAliveConnectionsCrossIntact) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options({"enable_keep_alive", "yes"}))) << e.all_messages();
  // Several requests on one TLS connection, with bodies larger than one record.
  std::string py = "import http.client, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
                   "c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx)\n"
                   "for i in range(5):\n"
                   "    body = bytes((i * 7 + j) % 26 + 97 for j in range(40000 * (i + 1)))\n"
                   "    c.request('POST', '/p%d' % i, body=body)\n"
                   "    got = c.getresponse().read()\n"
                   "    want = b'is_ssl=1 method=POST uri=/p%d body=' % i + body\n"
                   "    print('ok' if got == want else 'bad %d: %r' % (i, got[:80]))\n";
  std::string out = run_python_client(py, e.port);
  EXPECT_EQ(out, "ok\nok\nok\nok\nok\n");
}

TEST(SslClients, StaticFilesAndRangesCrossIntact) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options({"document_root", certificates().docroot}))) << e.all_messages();
  std::string url = " https://localhost:" + std::to_string(e.port) + "/files/big.bin";
  std::string copy = certificates().dir + "/copy.bin";
  std::string curl = "curl -sS --cacert " + shell_quote(certificates().cert_only);
  int status = -1;
  std::string out =
      run_command_with_errors(curl + " -o " + shell_quote(copy) + url + " && cmp " +
                                  shell_quote(copy) + " " + shell_quote(certificates().big_file),
                              &status);
  EXPECT_EQ(status, 0) << out;
  out = run_command_with_errors(curl + " -r 1000000-1000009" + url + " | od -An -tx1");
  EXPECT_EQ(out,
            run_command_with_errors("tail -c +1000001 " + shell_quote(certificates().big_file) +
                                    " | head -c 10 | od -An -tx1"));
}

// SSL_CERT_FILE for the life of a scope; the value before it comes back after.
class TrustFile {
public:
  explicit TrustFile(const char *path) {
    const char *old = getenv("SSL_CERT_FILE");
    had_ = old != nullptr;
    // The value is copied because a later setenv may invalidate the pointer that getenv gave.
    if (had_) old_ = old;
    if (path != nullptr)
      setenv("SSL_CERT_FILE", path, 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  ~TrustFile() {
    if (had_)
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

private:
  // Tells a variable that was unset from one that was set to an empty string, so that each comes
  // back as it was.
  bool had_ = false;
  std::string old_;
};

// The outbound handshake (the forward proxy's https targets) against the
// engine's own "s" port: the peer must be trusted by the system's store,
// read when the context starts, and hold the name that was asked for.
TEST(SslOutbound, ClientHandshakeNeedsATrustedCertificateForTheName) {
  const char *cert = certificates().cert_only.c_str();
  struct Case {
    const char *name;
    const char *trust_file; // SSL_CERT_FILE; null: the system's store alone
    const char *host;
    bool works;
  } cases[] = {
      {"trusted certificate", cert, "localhost", true},
      {"the system's store alone", nullptr, "localhost", false},
      {"trusted certificate for another name", cert, "other.example", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TrustFile trust(k.trust_file);
    Engine e;
    ASSERT_TRUE(e.start(tls_options())) << e.all_messages();
    int fd = connect_loopback(e.port);
    ASSERT_GE(fd, 0);
    mg_connection *conn = conn_alloc(0, 0);
    ASSERT_NE(conn, nullptr);
    conn->client.handle = fd;
    conn->context = e.ctx;
    EXPECT_EQ(attach_ssl_client(conn, k.host) == 1, k.works);
    if (k.works) {
      // The request and its reply cross the connection encrypted.
      mg_printf(conn, "GET /outbound HTTP/1.0\r\n\r\n");
      std::string reply;
      char buf[4096];
      for (int n; (n = raw_read(conn, buf, sizeof buf)) > 0;) reply.append(buf, (size_t)n);
      EXPECT_NE(reply.find("is_ssl=1 method=GET uri=/outbound"), std::string::npos) << reply;
    }
    end_connection(conn);
    conn_free(conn);
  }
}

TEST(SslLoad, ManyConcurrentClients) {
  Engine e;
  ASSERT_TRUE(e.start(tls_options({"num_threads", "8"}))) << e.all_messages();
  // 16 client threads, 240 TLS connections in all, each checked; bounded by
  // the count and by the clients' time-out.
  std::string py = "import concurrent.futures, http.client, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
                   "def one(i):\n"
                   "    c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), "
                   "context=ctx, timeout=20)\n"
                   "    c.request('GET', '/n%d' % i)\n"
                   "    body = c.getresponse().read()\n"
                   "    c.close()\n"
                   "    return body == b'is_ssl=1 method=GET uri=/n%d body=' % i\n"
                   "with concurrent.futures.ThreadPoolExecutor(16) as pool:\n"
                   "    results = list(pool.map(one, range(240)))\n"
                   "print(sum(results), 'of', len(results))\n";
  std::string out = run_python_client(py, e.port);
  EXPECT_EQ(out, "240 of 240\n");
}
