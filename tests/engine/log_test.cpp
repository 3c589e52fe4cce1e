// log_test.cpp: the access-log and error-log lines, and what reaches them.
#include <regex>

#include "engine_fixture.h"

class LogTest : public EngineTest {
 protected:
  std::string access_log() { return read_file(base_ + "/access.log"); }
  std::string error_log() { return read_file(base_ + "/error.log"); }
  bool start_logging(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"access_log_file", base_ + "/access.log", "error_log_file",
                                   base_ + "/error.log"});
    return start(options);
  }
};

TEST_F(LogTest, AccessLogLines) {
  write_file("a.html", std::string(1234, 'a'));
  on_request = [](mg_connection *conn, mg_request_info *ri) -> void * {
    if (std::string(ri->uri) != "/cb") return nullptr;
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return (void *)"done";
  };
  ASSERT_TRUE(start_logging());
  exchange("GET /a.html HTTP/1.1\r\nConnection: close\r\n\r\n");
  exchange("GET /a.html HTTP/1.0\r\nUser-Agent: x\r\n\r\n");
  exchange("HEAD /a.html HTTP/1.0\r\nReferer: http://r/\r\nUser-Agent: x\r\n\r\n");
  exchange("GET /cb HTTP/1.0\r\n\r\n");
  exchange("GET /a.html HTTP/2.0\r\n\r\n");
  exchange("BREW /a.html HTTP/1.0\r\n\r\n");  // unparseable: no line
  const std::string date = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  std::regex expected("127\\.0\\.0\\.1 - - " + date + R"( "GET /a\.html HTTP/1\.1" 200 1234 - -
127\.0\.0\.1 - - )" + date + R"( "GET /a\.html HTTP/1\.0" 200 1234 - "x"
127\.0\.0\.1 - - )" + date + R"( "HEAD /a\.html HTTP/1\.0" 200 0 "http://r/" "x"
127\.0\.0\.1 - - )" + date + R"( "GET /cb HTTP/1\.0" -1 0 - -
127\.0\.0\.1 - - )" + date + R"( "GET /a\.html HTTP/2\.0" 505 38 - -
)");
  std::string log = access_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogTest, ErrorLogLinesNameTheClientAndTheRequest) {
  ASSERT_TRUE(start_logging());
  exchange("GET /missing HTTP/1.0\r\n\r\n");
  std::regex expected(R"(\[\d{10}\] \[error\] \[client 127\.0\.0\.1\] GET /missing: Error 404: Not Found
)");
  std::string log = error_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogTest, ControlBytesOfRequestsAreEscaped) {
  ASSERT_TRUE(start_logging());
  exchange("GET /a%0a127.0.0.1%20-%20-%1b HTTP/1.0\r\nUser-Agent: u%0d\r\n\r\n");
  std::string access = access_log(), error = error_log();
  EXPECT_NE(access.find("\"GET /a\\x0a127.0.0.1 - -\\x1b HTTP/1.0\" 404 35 - \"u%0d\"\n"),
            std::string::npos)
      << access;
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1);
  EXPECT_NE(error.find("GET /a\\x0a127.0.0.1 - -\\x1b: Error 404"), std::string::npos) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
}

TEST_F(LogTest, ACallbackThatConsumesMessagesKeepsTheFileEmpty) {
  consume_logs = true;
  ASSERT_TRUE(start_logging());
  exchange("GET /missing HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(logged("Error 404: Not Found", 2000));
  EXPECT_EQ(error_log(), "");
}

TEST_F(LogTest, RefusedClientsAreLoggedWithoutAClient) {
  ASSERT_TRUE(start_logging({"access_control_list", "-0.0.0.0/0"}));
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "");
  ASSERT_TRUE(logged("is not allowed", 2000));
  std::regex expected(
      R"(\[\d{10}\] \[error\] \[client 0\.0\.0\.0\] accept_new_connection: 127\.0\.0\.1 is not allowed to connect
)");
  std::string log = error_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}
