// context_test.cpp: the option table, mg_get_option, start failures and
// the stop sequence.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the result.
// Fractions of a millisecond are dropped.
static long elapsed_ms(Clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(OptionTable, RowsOfShortNameNameAndDefault) {
  const char **names = mg_get_valid_option_names();
  int rows = 0;
  while (names[3 * rows] != nullptr) rows++;
  EXPECT_EQ(rows, 31);
  EXPECT_STREQ(names[3 * 26 + 1], "body_buffer_size");
  EXPECT_STREQ(names[3 * 26 + 2], "16384");
  EXPECT_EQ(names[3 * 27 + 2], nullptr); // body_temp_dir: the system's temporary folder
  EXPECT_STREQ(names[3 * 17], "p");
  EXPECT_STREQ(names[3 * 17 + 1], "listening_ports");
  EXPECT_STREQ(names[3 * 17 + 2], "8080");
  EXPECT_STREQ(names[3 * 1 + 1], "cgi_environment");
  EXPECT_EQ(names[3 * 1 + 2], nullptr);
  EXPECT_STREQ(mg_version(), "3.0");
}

class ContextTest : public EngineTest {};

TEST_F(ContextTest, OptionsAreFoundByEitherNameAndDefaultsFillTheRest) {
  ASSERT_TRUE(start({"k", "yes", "enable_keep_alive", "no", "listening_ports", "127.0.0.1:0"}));
  EXPECT_STREQ(mg_get_option(ctx_, "p"), "127.0.0.1:0");
  EXPECT_STREQ(mg_get_option(ctx_, "listening_ports"), "127.0.0.1:0");
  EXPECT_STREQ(mg_get_option(ctx_, "enable_keep_alive"), "no"); // the later pair wins
  EXPECT_STREQ(mg_get_option(ctx_, "max_request_size"), "16384");
  EXPECT_STREQ(mg_get_option(ctx_, "M"), "16384");
  EXPECT_STREQ(mg_get_option(ctx_, "error_log_file"), "");
  EXPECT_GT(strlen(mg_get_option(ctx_, "authentication_domain")), 0u);
  EXPECT_EQ(mg_get_option(ctx_, "no_such_option"), nullptr);
  EXPECT_EQ(mg_get_option(ctx_, "Listening_ports"), nullptr); // names are case-sensitive
}

TEST_F(ContextTest, StartFailuresAreLoggedAndLeaveNothingOpen) {
  const std::string missing = base_ + "/no_such_passwords";
  struct Case {
    const char *name;
    std::vector<const char *> pairs;
    const char *message; // null: fails without a message
  } cases[] = {
      {"unknown option in the second pair",
       {"listening_ports", "127.0.0.1:0", "bogus", "1"},
       "Invalid option: bogus"},
      {"null value",
       {"listening_ports", "127.0.0.1:0", "num_threads", nullptr},
       "num_threads: option value cannot be NULL"},
      {"missing global passwords file",
       {"listening_ports", "127.0.0.1:0", "global_passwords_file", missing.c_str()},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logs;
    EXPECT_EQ(start_engine(c.pairs, &logs), nullptr);
    if (c.message == nullptr) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], c.message);
    }
  }
}

TEST_F(ContextTest, StartMessageReachesTheErrorLogOnlyFromAnEarlierPair) {
  consume_logs = false;
  const std::string log = base_ + "/error.log";
  std::vector<std::string> logs;
  EXPECT_EQ(
      start_engine({"listening_ports", "127.0.0.1:0", "bogus", "1", "error_log_file", log.c_str()},
                   &logs),
      nullptr);
  EXPECT_EQ(access(log.c_str(), F_OK), -1);
  // The fixture's callback declines log events, so the file gets them.
  EXPECT_FALSE(start({"error_log_file", log, "bogus", "1"}));
  EXPECT_NE(read_file(log).find("] [error] [client 0.0.0.0] Invalid option: bogus\n"),
            std::string::npos);
}

TEST_F(ContextTest, NoWorkersAcceptsButServesNothingAndStopClosesTheClients) {
  write_file("a.txt", "hello");
  ASSERT_TRUE(start({"num_threads", "0"}));
  Client a(port_), b(port_);
  ASSERT_TRUE(a.send("GET /a.txt HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /a.txt HTTP/1.0\r\n\r\n"));
  EXPECT_FALSE(a.peer_closed(300)); // accepted, queued, never answered
  stop();
  EXPECT_TRUE(a.peer_closed());
  EXPECT_EQ(a.read_all(), "");
  EXPECT_TRUE(b.peer_closed());
}

TEST_F(ContextTest, StopOfAnIdleEngineReturnsPromptly) {
  ASSERT_TRUE(start());
  // Gives the engine's threads time to reach their waits, so that the stop has to wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = Clock::now();
  stop();
  EXPECT_LT(elapsed_ms(t0), 400);
}

TEST_F(ContextTest, StopWaitsForBusyWorkersToFinishTheirReplies) {
  std::atomic<bool> inside{false};
  on_request = [&](mg_connection *conn, mg_request_info *) -> void * {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
    return (void *)"done";
  };
  ASSERT_TRUE(start());
  Client c(port_);
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = Clock::now();
  stop();
  EXPECT_GE(elapsed_ms(t0), 200);
  Reply r;
  ASSERT_TRUE(c.read_reply(&r));
  EXPECT_EQ(r.body, "slow");
}

TEST_F(ContextTest, StopEndsAnIdleKeptAliveConnection) {
  write_file("a.txt", "hello");
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  Client c(port_);
  ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.read_reply(&r));
  EXPECT_EQ(r.header("connection"), "keep-alive");
  auto t0 = Clock::now();
  stop();
  EXPECT_LT(elapsed_ms(t0), 1000);
  EXPECT_TRUE(c.peer_closed());
}
