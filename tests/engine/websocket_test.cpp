// websocket_test.cpp: accepted WebSockets against real clients on loopback:
// Python's websockets library, a raw socket with hand-built frames, and
// curl for the handshakes the engine refuses.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "held_sockets.h"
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

// The events see the handshake's request, on both ways of accepting.
TEST_F(WebSocketTest, EventsSeeTheHandshakesRequest) {
  ASSERT_TRUE(start());
  for (const char *path : {"/ws", "/later"}) {
    SCOPED_TRACE(path);
    WsRawClient c(port_);
    ASSERT_TRUE(c.open(path, masked_frame(0x81, "request?")));
    WsFrame f;
    ASSERT_TRUE(c.read_frame(&f));
    EXPECT_EQ(f.payload, std::string("GET ") + path + " 1.1 5 127.0.0.1 Sec-WebSocket-Version");
  }
}

} // namespace

namespace {

struct FaultRow {
  const char *name;
  std::string frames;
  int code; // of the engine's close frame and of the close event
};

// Protocol faults, each sent on a WebSocket of its own: the engine answers
// with a close frame carrying the code, closes the socket and reports the
// same code to the application.
TEST_F(WebSocketTest, ProtocolFaultsCloseWithTheirCodes) {
  ASSERT_TRUE(start({"max_websocket_message_size", "1024"}));
  const FaultRow rows[] = {
      {"unmasked frame", std::string("\x81\x02hi", 4), 1002},
      {"RSV1", masked_frame(0xc1, "hi"), 1002},
      {"RSV2", masked_frame(0xa1, "hi"), 1002},
      {"RSV3", masked_frame(0x91, "hi"), 1002},
      {"data opcode 3", masked_frame(0x83, "hi"), 1002},
      {"control opcode 11", masked_frame(0x8b, ""), 1002},
      {"ping of 126 bytes", masked_frame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", masked_frame(0x09, "p") + masked_frame(0x80, "q"), 1002},
      {"continuation without a start", masked_frame(0x80, "x"), 1002},
      {"text inside a fragmented message", masked_frame(0x01, "a") + masked_frame(0x81, "b"), 1002},
      {"close of one byte", masked_frame(0x88, std::string(1, '\x03')), 1002},
      {"close code 999", masked_frame(0x88, close_payload(999)), 1002},
      {"close code 1005", masked_frame(0x88, close_payload(1005)), 1002},
      {"close code 1006", masked_frame(0x88, close_payload(1006)), 1002},
      {"close code 5000", masked_frame(0x88, close_payload(5000)), 1002},
      {"invalid UTF-8", masked_frame(0x81, "ok \xff"), 1007},
      {"invalid UTF-8 across fragments", masked_frame(0x01, "\xe2\x82") + masked_frame(0x80, "("),
       1007},
      {"invalid UTF-8 in a close reason", masked_frame(0x88, close_payload(1000, "\xff")), 1007},
      {"a message past the limit", masked_frame(0x82, std::string(1025, 'x')), 1009},
      {"fragments past the limit",
       masked_frame(0x02, std::string(600, 'x')) + masked_frame(0x80, std::string(600, 'y')), 1009},
      {"close without a payload", masked_frame(0x88, ""), 1005},
      {"close 1000 with a reason", masked_frame(0x88, close_payload(1000, "bye")), 1000},
  };
  for (const FaultRow &row : rows) {
    SCOPED_TRACE(row.name);
    websocket_echo_reset();
    WsRawClient c(port_);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.send(row.frames));
    WsFrame f;
    while (c.read_frame(&f) && f.opcode() != 8) {
    }
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.close_code(), row.code);
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_EQ(websocket_close_codes(1), std::vector<int>{row.code});
  }
}

// The other side of the fault rows: what is valid gets through.
TEST_F(WebSocketTest, ValidFramesAtTheEdges) {
  ASSERT_TRUE(start({"max_websocket_message_size", "1024"}));
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  const std::pair<std::string, std::string> rows[] = {
      {masked_frame(0x01, "\xe2\x82") + masked_frame(0x80, "\xac"), "\xe2\x82\xac"},
      {masked_frame(0x01, "ab") + masked_frame(0x89, "between") + masked_frame(0x80, "cd"), "abcd"},
      {masked_frame(0x81, std::string(1024, 'z')), std::string(1024, 'z')},
      {masked_frame(0x81, ""), ""},
  };
  for (const auto &row : rows) {
    ASSERT_TRUE(c.send(row.first));
    WsFrame f;
    do {
      ASSERT_TRUE(c.read_frame(&f));
    } while (f.opcode() == 0xa); // the pong of the ping between the fragments
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.payload, row.second);
  }
}

// Refused handshakes, through curl; the engine still serves files beside them.
TEST_F(WebSocketTest, RefusedHandshakes) {
  ASSERT_TRUE(start());
  write_file("page.txt", "a page\n");
  const std::string upgrade = " -H 'Upgrade: websocket' -H 'Connection: Upgrade'";
  const std::string key = " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  struct {
    const char *name;
    std::string arguments;
    const char *status_line;
  } rows[] = {
      {"without a key", upgrade + " -H 'Sec-WebSocket-Version: 13'", "HTTP/1.1 400"},
      {"a key of 15 bytes",
       upgrade + " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ==' -H "
                 "'Sec-WebSocket-Version: 13'",
       "HTTP/1.1 400"},
      {"version 12", upgrade + key + " -H 'Sec-WebSocket-Version: 12'", "HTTP/1.1 426"},
      {"POST", upgrade + key + " -H 'Sec-WebSocket-Version: 13' -d x", "HTTP/1.1 400"},
      {"no upgrade", "", "HTTP/1.1 400"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = run_command("curl -s -i --max-time 10" + row.arguments + " " + url("/ws"));
    EXPECT_EQ(out.compare(0, 12, row.status_line), 0) << out;
    bool asks_for_13 = out.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos;
    EXPECT_EQ(asks_for_13, std::string(row.status_line) == "HTTP/1.1 426") << out;
  }
  EXPECT_EQ(run_command("curl -s --max-time 10 " + url("/page.txt")), "a page\n");
  EXPECT_TRUE(websocket_accepted(1, 0).empty());
}

// keep_alive_timeout_ms of silence brings a ping; a peer that answers it
// stays, one that does not is ended (1006) within another period.
TEST_F(WebSocketTest, SilenceBringsAPingAndNoPongTheEnd) {
  ASSERT_TRUE(start({"keep_alive_timeout_ms", "300"}));
  WsRawClient answering(port_), silent(port_);
  ASSERT_TRUE(answering.open());
  ASSERT_TRUE(silent.open());
  WsFrame f;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(answering.read_frame(&f, 3000));
    EXPECT_EQ(f.first, 0x89);
    ASSERT_TRUE(answering.send(masked_frame(0x8a, f.payload)));
  }
  ASSERT_TRUE(silent.read_frame(&f, 3000));
  EXPECT_EQ(f.first, 0x89);
  EXPECT_TRUE(silent.closed_within(3000));
  EXPECT_EQ(websocket_close_codes(1), std::vector<int>{1006});
  ASSERT_TRUE(answering.send(masked_frame(0x81, "still here")));
  do {
    ASSERT_TRUE(answering.read_frame(&f, 3000));
  } while (f.opcode() == 9);
  EXPECT_EQ(f.payload, "still here");
}

// Past the second after which an idle WebSocket holds no frame reader,
// the engine's ping goes out as it is and pongs alone are read as they
// are; each pong keeps the WebSocket alive. Anything else that comes with
// or instead of a whole pong goes to the frame reader, all of it in order.
TEST_F(WebSocketTest, PongsKeepAWebSocketWithoutAFrameReaderAlive) {
  ASSERT_TRUE(start({"keep_alive_timeout_ms", "1300"}));
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  const std::string pong = masked_frame(0x8a, ""), text = masked_frame(0x81, "heard");
  const struct {
    const char *name;
    std::vector<std::string> writes; // apart in time
    bool echoed;
  } rows[] = {
      {"a pong", {pong}, false},
      {"two pongs, one with a payload", {pong + masked_frame(0x8a, "payload")}, false},
      {"a pong in two pieces", {pong.substr(0, 3), pong.substr(3)}, false},
      {"a pong and a message", {pong + text}, true},
      {"a pong again", {pong}, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    WsFrame f;
    ASSERT_TRUE(c.read_frame(&f, 5000));
    EXPECT_EQ(f.first, 0x89);
    EXPECT_EQ(f.payload, "");
    for (const std::string &piece : row.writes) {
      ASSERT_TRUE(c.send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (row.echoed) {
      ASSERT_TRUE(c.read_frame(&f));
      EXPECT_EQ(f.first, 0x81);
      EXPECT_EQ(f.payload, "heard");
    }
  }
  EXPECT_TRUE(websocket_close_codes(1, 0).empty());
}

// The pings of silence reach Python's websockets client, whose pongs keep
// the WebSocket open across several of them.
TEST_F(WebSocketTest, PythonClientAnswersThePingsOfSilence) {
  ASSERT_TRUE(start({"keep_alive_timeout_ms", "1200"}));
  expect_python_cases(ws_url(), {{"idle", 1000}});
}

// A peer that stops reading: sends give 0 once websocket_queue_size bytes
// wait for it, and it is ended (1006) within io_timeout_ms and a second.
TEST_F(WebSocketTest, APeerThatStopsReadingIsBoundedAndEnded) {
  ASSERT_TRUE(start({"io_timeout_ms", "1000", "websocket_queue_size", "1048576"}));
  websocket_echo_keep_records(true);
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  std::vector<mg_connection *> accepted = websocket_accepted(1);
  ASSERT_EQ(accepted.size(), 1u);
  mg_connection *conn = accepted[0];
  const std::string piece(65536, 'q');
  EXPECT_EQ(mg_websocket_send(conn, MG_WEBSOCKET_BINARY, piece.data(), 2 * 1048576), 0);
  // Until the socket's buffers are full too: then sends keep giving 0.
  int sent = 0;
  auto full = std::chrono::steady_clock::now();
  for (int refused_ms = 0; sent < 4000 && refused_ms < 300;) {
    if (mg_websocket_send(conn, MG_WEBSOCKET_BINARY, piece.data(), piece.size())) {
      sent++;
      refused_ms = 0;
      full = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      refused_ms += 10;
    }
  }
  ASSERT_LT(sent, 4000);
  EXPECT_EQ(websocket_close_codes(1, 5000), std::vector<int>{1006});
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - full);
  EXPECT_LE(waited.count(), 2000);
  // Ended, the record answers 0 until it is released.
  EXPECT_EQ(mg_websocket_send(conn, MG_WEBSOCKET_TEXT, "x", 1), 0);
  EXPECT_EQ(mg_websocket_close(conn, 1000, nullptr), 0);
  mg_websocket_release(conn);
}

// The application's close that the peer never answers ends the WebSocket
// after io_timeout_ms (1006).
TEST_F(WebSocketTest, AnUnansweredCloseEndsAfterTheIoTimeout) {
  ASSERT_TRUE(start({"io_timeout_ms", "500"}));
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.send(masked_frame(0x81, "close:1000:leaving")));
  WsFrame f;
  ASSERT_TRUE(c.read_frame(&f));
  EXPECT_EQ(f.first, 0x88);
  EXPECT_EQ(f.payload, close_payload(1000, "leaving"));
  EXPECT_TRUE(c.closed_within(3000));
  EXPECT_EQ(websocket_close_codes(1), std::vector<int>{1006});
}

// A WebSocket quiet for a second gives its frame reader's memory back,
// but only between frames and messages: a message begun, or a frame cut
// short, goes on after the pause; and a new frame after it is read anew.
TEST_F(WebSocketTest, QuietPausesBetweenAndInsideFrames) {
  ASSERT_TRUE(start());
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  const std::string whole = masked_frame(0x81, "after a pause");
  const std::vector<std::pair<std::string, std::string>> halves = {
      {"", whole},                                             // between frames
      {masked_frame(0x01, "one "), masked_frame(0x80, "two")}, // inside a message
      {whole.substr(0, 1), whole.substr(1)},                   // inside a frame's head
      {whole.substr(0, 9), whole.substr(9)},                   // inside its payload
  };
  const char *echoes[] = {"after a pause", "one two", "after a pause", "after a pause"};
  for (size_t i = 0; i < halves.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(halves[i].first));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(c.send(halves[i].second));
    WsFrame f;
    ASSERT_TRUE(c.read_frame(&f));
    EXPECT_EQ(f.first, 0x81);
    EXPECT_EQ(f.payload, echoes[i]);
  }
}

// The stop ends the WebSockets still open with 1001, released or not.
TEST_F(WebSocketTest, StopEndsOpenWebSocketsWithGoingAway) {
  ASSERT_TRUE(start());
  websocket_echo_keep_records(true);
  WsRawClient a(port_), b(port_);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_EQ(websocket_accepted(2).size(), 2u);
  stop();
  EXPECT_EQ(websocket_close_codes(2, 0), (std::vector<int>{1001, 1001}));
  for (WsRawClient *c : {&a, &b}) {
    WsFrame f;
    ASSERT_TRUE(c->read_frame(&f, 3000));
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.close_code(), 1001);
  }
}

// mg_websocket_release on an open WebSocket closes it with 1001 first.
TEST_F(WebSocketTest, ReleaseOfAnOpenOneClosesWithGoingAway) {
  ASSERT_TRUE(start());
  websocket_echo_keep_records(true);
  WsRawClient c(port_);
  ASSERT_TRUE(c.open());
  std::vector<mg_connection *> accepted = websocket_accepted(1);
  ASSERT_EQ(accepted.size(), 1u);
  mg_websocket_release(accepted[0]);
  WsFrame f;
  ASSERT_TRUE(c.read_frame(&f));
  EXPECT_EQ(f.first, 0x88);
  EXPECT_EQ(f.close_code(), 1001);
  ASSERT_TRUE(c.send(masked_frame(0x88, close_payload(1001))));
  EXPECT_TRUE(c.closed_within(5000));
  EXPECT_EQ(websocket_close_codes(1), std::vector<int>{1001});
}

} // namespace

namespace {

// The resident memory of this process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// Idle WebSockets cost their socket and their records, no worker: with
// 10,000 of them open on two workers, another one is still echoed; and
// after a round of keep-alive pings, which they answer, they cost no more.
// The rise of the resident memory is reported, before and after the pings
// (and held to 32 MiB in builds without a sanitizer, whose shadow memory
// grows with what is touched).
TEST_F(WebSocketTest, TenThousandIdleWebSocketsHoldNoWorker) {
  const int count = 10000;
  if (!raise_descriptor_limit(count + 500)) GTEST_SKIP() << "not enough descriptors";
  ASSERT_TRUE(start({"num_threads", "2", "max_connections", std::to_string(count + 100),
                     "keep_alive_timeout_ms", "2000"}));
  {
    WsRawClient first(port_); // the WebSocket thread starts with it
    ASSERT_TRUE(first.open());
  }
  ASSERT_EQ(websocket_close_codes(1).size(), 1u);
  long before = resident_kib();
  std::string ready = base_ + "/held.ready", pinged = base_ + "/held.pinged",
              until = base_ + "/held.until";
  const char *source = getenv("NET_CLIENT_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string out;
  std::thread clients([&] {
    out = run_command_with_errors(
        python() + " " + shell_quote(std::string(source)) + "/tests/support/held_clients.py " +
        std::to_string(port_) + " " + std::to_string(count) + " " + shell_quote(ready) +
        " --websocket /ws --pong " + shell_quote(pinged) + " --until " + shell_quote(until));
  });
  for (int i = 0; i < 1200 && !file_exists(ready); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(file_exists(ready));
  long rise = resident_kib() - before;
  WsFrame f;
  auto asked = std::chrono::steady_clock::now();
  {
    WsRawClient c(port_);
    EXPECT_TRUE(c.open() && c.send(masked_frame(0x81, "still answered")) && c.read_frame(&f));
  }
  long echo_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - asked)
                     .count();
  for (int i = 0; i < 600 && !file_exists(pinged); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(file_exists(pinged));
  long pinged_rise = resident_kib() - before;
  std::ofstream(until).put('\n');
  clients.join();
  EXPECT_EQ(f.payload, "still answered");
  std::cout << count << " idle WebSockets: resident memory rose by " << rise / 1024
            << " MiB, and by " << pinged_rise / 1024
            << " MiB after a ping each; another was opened and echoed in " << echo_ms << " ms\n";
  RecordProperty("rss_rise_kib", (int)rise);
  RecordProperty("rss_rise_after_ping_kib", (int)pinged_rise);
  const char *sanitizer = getenv("TEST_SANITIZER");
  if (sanitizer == nullptr || sanitizer[0] == '\0') {
    EXPECT_LE(rise, 32 * 1024);
    EXPECT_LE(pinged_rise, 32 * 1024);
  }
  // Every one was answered, and none was ended by the server.
  EXPECT_EQ(out, std::to_string(count) + "\n0\n");
}

} // namespace
