// tls_fixture.h: what the TLS and proxy tests share: a self-signed certificate
// made with the openssl command, an engine on a loopback port whose callback
// records log messages and answers requests with what it saw, plain socket
// helpers and a way to run the real command-line clients.
#ifndef NET_CLIENT_TESTS_TLS_FIXTURE_H
#define NET_CLIENT_TESTS_TLS_FIXTURE_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "shell.h"

namespace tls_test {

// Files made once per test program in a private temporary folder.
struct Certificates {
  std::string dir;
  std::string
      server_pem; // certificate and key in one file (CN localhost, SAN localhost and 127.0.0.1)
  std::string cert_only; // the certificate without its key
  std::string key_only;  // the key alone
  std::string docroot;   // holds files/big.bin
  std::string big_file;  // 3 MB of varied bytes in docroot/files
};
const Certificates &certificates();

// An engine whose callback answers every request with a short text body:
// "is_ssl=%d method=%s uri=%s body=%s" (the body read with mg_read), except
// requests below /files/, which it leaves to the engine's own handling.
struct Engine {
  mg_context *ctx = nullptr;
  int port = 0; // the system-chosen port of the first "127.0.0.1:0" entry
  std::mutex lock;
  std::vector<std::string> messages; // EVENT_LOG texts
  // EVENT_SSL_INIT: how often it came and whether the context held a
  // certificate at that time (1), held none (0), or could not be asked (-1).
  std::atomic<int> ssl_init_events{0};
  std::atomic<int> certificate_at_ssl_init{-1};

  // Starts with these option pairs. Gives false when mg_start failed.
  bool start(const std::vector<std::string> &options);
  void stop();
  ~Engine() { stop(); }
  // True when some logged message contains `text`.
  bool logged(const std::string &text);
  std::string all_messages();
};

// A plain HTTP target on loopback: records every request it receives (head
// and Content-Length body, byte for byte) and answers each with `reply`, then
// closes the connection. Serves until destroyed.
class TargetServer {
public:
  // Listens on address:port (port 0: chosen by the system). ok() is false
  // when the address cannot be bound.
  TargetServer(const std::string &reply, const std::string &address = "127.0.0.1", int port = 0);
  ~TargetServer();
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The requests received so far, waiting up to 10 s for `count` of them.
  std::vector<std::string> requests(size_t count = 1);

private:
  void serve();
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port where nothing listens (it was free a moment ago).
int closed_port();
// Connects a blocking TCP socket to 127.0.0.1:port; -1 on failure. Reads time out after 10 s.
int connect_loopback(int port);
bool send_all(int fd, const std::string &data);
// Reads until the peer closes (or the 10 s time-out); gives what arrived.
std::string read_until_close(int fd);
// Sends `request` on a new connection and gives the whole reply.
std::string round_trip(int port, const std::string &request);
// Runs the Python program `py` with the test CA's file and the port as its
// arguments; gives what it printed (its errors too).
std::string run_python_client(const std::string &py, int port);

} // namespace tls_test

#endif
