// ports_test.cpp: the listening-ports grammar, system-chosen ports, a port
// already in use, and the socket queue between accept thread and workers.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_fixture.h"

class PortsTest : public EngineTest {};

// Gives the accept thread time to take each connection, so that the kernel's
// backlog of 20 never overflows (a dropped SYN costs a one-second retry).
static void pace_connects() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

TEST_F(PortsTest, GrammarTable) {
  const std::string spec = ": invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]";
  struct Case {
    const char *value;
    const char *message; // null: the start succeeds
  } cases[] = {
      {"127.0.0.1:0", nullptr},
      {"0", nullptr}, // every local address
      {"127.0.0.1:0,127.0.0.1:0", nullptr},
      {"127.0.0.1:0, 127.0.0.1:0", nullptr}, // blank in front of a number
      {"127.0.0.1:0p", nullptr},             // proxy port
      {"127.0.0.1:0pxyz", nullptr},          // after the letter nothing is examined
      {"", nullptr},                         // no listener at all
      {"0x", "0x"},
      {"0 ,0", "0 "},             // blank after the port
      {"127.0.0.1", "127.0.0.1"}, // address without a port
      {"127.0.0.1:", "127.0.0.1:"},
      {"abc", "abc"},
      {"127.0.0.1:0,8o", "8o"}, // the second entry fails
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> logs;
    mg_context *ctx = start_engine({"listening_ports", c.value, "num_threads", "1"}, &logs);
    if (c.message == nullptr) {
      ASSERT_NE(ctx, nullptr);
      EXPECT_TRUE(logs.empty());
      mg_stop(ctx);
    } else {
      EXPECT_EQ(ctx, nullptr);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], std::string("set_ports_option: ") + c.message + spec);
    }
  }
  std::vector<std::string> logs;
  EXPECT_EQ(start_engine({"listening_ports", "127.0.0.1:0s"}, &logs), nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Cannot add SSL socket, is -ssl_cert option set?");
}

TEST_F(PortsTest, PortZeroReportsTheChosenPortAndServesOnIt) {
  write_file("a.txt", "hello");
  ASSERT_TRUE(start());
  ASSERT_GT(port_, 0);
  EXPECT_EQ(get("/a.txt").body, "hello");

  std::vector<std::string> logs;
  mg_context *none = start_engine({"listening_ports", ""}, &logs);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(mg_get_dynamic_client_port(none), 0);
  mg_stop(none);
}

TEST_F(PortsTest, PortInUseFailsTheStartAndLeavesNoSocketOpen) {
  ASSERT_TRUE(start());
  std::string taken = "127.0.0.1:" + std::to_string(port_);
  std::string spec = "127.0.0.1:0," + taken;
  std::vector<std::string> logs;
  EXPECT_EQ(start_engine({"listening_ports", spec.c_str()}, &logs), nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "set_ports_option: cannot bind to " + taken + ": Address already in use");
  // TearDown checks that the first listener of the failed start was closed.
}

TEST_F(PortsTest, WithTheWorkerBusyTwentyConnectionsQueueAndLaterOnesWait) {
  std::atomic<bool> release{false};
  std::atomic<int> served{0};
  on_request = [&](mg_connection *conn, mg_request_info *) -> void * {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    served++;
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return (void *)"done";
  };
  ASSERT_TRUE(start({"num_threads", "1"}));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 23; i++) { // one served, twenty queued, one held, one in the backlog
    clients.emplace_back(new Client(port_));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.0\r\n\r\n"));
    pace_connects();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(served, 0);
  release = true;
  for (auto &c : clients) {
    Reply r;
    ASSERT_TRUE(c->read_reply(&r));
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(served, 23);
}

TEST_F(PortsTest, StopWithAFullQueueClosesEveryWaitingClient) {
  ASSERT_TRUE(start({"num_threads", "0"}));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 24; i++) {
    clients.emplace_back(new Client(port_));
    pace_connects();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop();
  for (auto &c : clients) EXPECT_TRUE(c->peer_closed());
}
