// websocket_test.cpp: accepted WebSockets against real clients on loopback:
// Python's websockets library, a raw socket with hand-built frames, and
// curl for the handshakes the engine refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "websocket_echo.h"

namespace {

class WebSocketTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    websocket_echo_reset();
    on_request = [](mg_connection *conn, mg_request_info *info) {
      return websocket_echo_event(EVENT_NEW_REQUEST, conn, info);
    };
    on_websocket = websocket_echo_event;
  }
  std::string ws_url(const std::string &path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
};

// Each case of the Python client, with the code of its close event: the
// one the engine closed with, or the one it got.
void expect_python_cases(const std::string &url,
                         const std::vector<std::pair<std::string, int>> &rows,
                         const std::string &ca_file = "") {
  for (const auto &row : rows) {
    SCOPED_TRACE(row.first);
    websocket_echo_reset();
    EXPECT_EQ(run_websocket_client(row.first, url, ca_file), "ok\n");
    EXPECT_EQ(websocket_close_codes(1), std::vector<int>{row.second});
  }
}

TEST_F(WebSocketTest, PythonClientCases) {
  ASSERT_TRUE(start());
  expect_python_cases(ws_url(), {{"text", 1000},
                                 {"binary", 1000},
                                 {"big", 1000},
                                 {"fragmented", 1000},
                                 {"ping", 1000},
                                 {"subprotocol", 1000},
                                 {"close_1000", 1000},
                                 {"close_4001", 4001},
                                 {"client_close", 1000},
                                 {"fault_1002", 1002},
                                 {"fault_1007", 1007}});
}

TEST_F(WebSocketTest, PythonClientPastTheMessageLimit) {
  ASSERT_TRUE(start({"max_websocket_message_size", "65536"}));
  expect_python_cases(ws_url(), {{"fault_1009", 1009}, {"text", 1000}});
}

TEST_F(WebSocketTest, DetachedConnectionIsAcceptedFromAnotherThread) {
  ASSERT_TRUE(start());
  EXPECT_EQ(run_websocket_client("text", ws_url("/later")), "ok\n");
  EXPECT_EQ(websocket_close_codes(1), std::vector<int>{1000});
}

// Frames the client sends in the same write as its handshake are read
// before anything else of the socket, on both ways of accepting.
TEST_F(WebSocketTest, FramesRightBehindTheHandshake) {
  ASSERT_TRUE(start());
  for (const char *path : {"/ws", "/later"}) {
    SCOPED_TRACE(path);
    WsRawClient c(port_);
    ASSERT_TRUE(c.open(path, masked_frame(0x81, "first") + masked_frame(0x82, "second")));
    WsFrame f;
    ASSERT_TRUE(c.read_frame(&f));
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.payload, "first");
    ASSERT_TRUE(c.read_frame(&f));
    EXPECT_EQ(f.first, 0x82);
    EXPECT_EQ(f.payload, "second");
  }
}

} // namespace
