// proxy_test.cpp: the forward proxy of "p" ports while its target does not
// answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"

class ProxyTest : public EngineTest {};

// A loopback port whose accept queue is full: the kernel drops further SYNs,
// so a connect to it waits for the SYN retries (about two minutes).
class SilentTarget {
public:
  SilentTarget() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sin;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &length) != 0)
      return;
    port_ = ntohs(sin.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(filler_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) port_ = 0;
  }
  ~SilentTarget() {
    close(filler_);
    close(listener_);
  }
  int port() const { return port_; }

private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

// A worker still connecting to the target lets the engine stop.
TEST_F(ProxyTest, StopEndsConnectToSilentTarget) {
  SilentTarget target;
  ASSERT_NE(0, target.port());
  std::string address = "127.0.0.1:" + std::to_string(target.port());
  for (const std::string &line : {"CONNECT " + address, "GET http://" + address + "/"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(start({"listening_ports", "127.0.0.1:0p"}));
    Client c(port_);
    ASSERT_TRUE(c.send(line + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto begin = std::chrono::steady_clock::now();
    stop();
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5000);
  }
}
