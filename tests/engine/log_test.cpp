// log_test.cpp: the access-log and error-log lines, and what reaches them.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>

#include "engine_fixture.h"

class LogTest : public EngineTest {
protected:
  std::string access_log() { return read_file(base_ + "/access.log"); }
  std::string error_log() { return read_file(base_ + "/error.log"); }
  // Options are a flat list of names and values, so a caller must pass an even number of strings
  // or the log paths added here shift out of their pairs.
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
  exchange("GET /a.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  exchange("GET /a.html HTTP/1.0\r\nUser-Agent: x\r\n\r\n");
  exchange("HEAD /a.html HTTP/1.0\r\nReferer: http://r/\r\nUser-Agent: x\r\n\r\n");
  exchange("GET /cb HTTP/1.0\r\n\r\n");
  exchange("GET /a.html HTTP/2.0\r\n\r\n");
  exchange("BREW /a.html HTTP/1.0\r\n\r\n"); // a method the engine does not know
  exchange("BR(W /a.html HTTP/1.0\r\n\r\n"); // unparseable: no line
  const std::string date = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  std::regex expected("127\\.0\\.0\\.1 - - " + date + R"( "GET /a\.html HTTP/1\.1" 200 1234 - -
127\.0\.0\.1 - - )" + date +
                      R"( "GET /a\.html HTTP/1\.0" 200 1234 - "x"
127\.0\.0\.1 - - )" + date +
                      R"( "HEAD /a\.html HTTP/1\.0" 200 0 "http://r/" "x"
127\.0\.0\.1 - - )" + date +
                      R"( "GET /cb HTTP/1\.0" -1 0 - -
127\.0\.0\.1 - - )" + date +
                      R"( "GET /a\.html HTTP/2\.0" 505 38 - -
127\.0\.0\.1 - - )" + date +
                      R"( "BREW /a\.html HTTP/1\.0" 501 57 - -
)");
  std::string log = access_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogTest, ErrorLogLinesNameTheClientAndTheRequest) {
  ASSERT_TRUE(start_logging());
  exchange("GET /missing HTTP/1.0\r\n\r\n");
  std::regex expected(
      R"(\[\d{10}\] \[error\] \[client 127\.0\.0\.1\] GET /missing: Error 404: Not Found
)");
  std::string log = error_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogTest, ControlBytesOfRequestsAreEscaped) {
  ASSERT_TRUE(start_logging());
  exchange("GET /a%0a127.0.0.1%20-%20-%1b HTTP/1.0\r\nUser-Agent: u%0d\r\n\r\n");
  std::string access = access_log(), error = error_log();
  EXPECT_NE(access.find("\"GET /a\\x0a127.0.0.1 - -\\x1b HTTP/1.0\" 400 41 - \"u%0d\"\n"),
            std::string::npos)
      << access;
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1);
  EXPECT_NE(error.find("GET /a\\x0a127.0.0.1 - -\\x1b: Error 400"), std::string::npos) << error;
  // The refusal's own line, and the 400's.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2);
}

TEST_F(LogTest, QuotesOfRequestsCannotForgeAccessLogFields) {
  ASSERT_TRUE(start_logging());
  exchange("GET /q%22%5c HTTP/1.0\r\nReferer: r\" 200 1 \"forged\r\nUser-Agent: \\x0a\r\n\r\n");
  std::string access = access_log();
  EXPECT_NE(access.find(
                "\"GET /q\\x22\\x5c HTTP/1.0\" 404 35 \"r\\x22 200 1 \\x22forged\" \"\\x5cx0a\"\n"),
            std::string::npos)
      << access;
}

TEST_F(LogTest, ACallbackThatConsumesMessagesKeepsTheFileEmpty) {
  consume_logs = true;
  ASSERT_TRUE(start_logging());
  exchange("GET /missing HTTP/1.0\r\n\r\n");
  // Waiting for the message first gives the next check its meaning: the file is empty because the
  // message was swallowed, not because it has yet to arrive.
  EXPECT_TRUE(logged("Error 404: Not Found", 2000));
  EXPECT_EQ(error_log(), "");
}

TEST_F(LogTest, RefusedClientsAreLoggedWithoutAClient) {
  // A prefix length of 0 matches every IPv4 address, so loopback is refused too.
  ASSERT_TRUE(start_logging({"access_control_list", "-0.0.0.0/0"}));
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "");
  ASSERT_TRUE(logged("is not allowed", 2000));
  std::regex expected(
      R"(\[\d{10}\] \[error\] \[client 0\.0\.0\.0\] accept_new_connection: 127\.0\.0\.1 is not allowed to connect
)");
  std::string log = error_log();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// Whatever shows an engine message (the error log, the log callback, a
// console) gets its control bytes escaped: a request cannot forge lines or
// send terminal escapes through one. The message that refuses a target
// with control bytes quotes it.
TEST_F(LogTest, MessagesQuotingARequestAreEscapedOnEveryPath) {
  ASSERT_TRUE(start_logging());
  std::string target = "/%1b[2J%0aforged";
  EXPECT_EQ(parse_reply(exchange("GET " + target + " HTTP/1.0\r\n\r\n")).status, 400);
  ASSERT_TRUE(logged("prepare_uri: a target that names no file [", 2000));
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"error log file", error_log()},
      {"log callback",
       [this] {
         std::string all;
         for (const std::string &m : log_messages()) all += m + "\n";
         return all;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.text.find("\\x1b[2J\\x0aforged"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(c.text.find("\nforged"), std::string::npos);
  }
}

// With every descriptor in use the failure still reaches the error log,
// which stays open, with the call, the path and the cause; the reply names
// no path.
TEST_F(LogTest, DescriptorExhaustionIsLoggedWithItsCause) {
  write_file("small.txt", "small");
  ASSERT_TRUE(start_logging({"enable_keep_alive", "yes"}));
  Client client(port_);
  Reply r;
  ASSERT_TRUE(client.send("GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.read_reply(&r)); // the connection is a worker's now
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  bool sent = client.send("GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n") && client.read_reply(&r);
  for (int fd : held) close(fd);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error 500: Internal Server Error\nopen: Too many open files");
  std::string log = error_log();
  EXPECT_NE(log.find("GET /small.txt: open(" + root_ + "/small.txt): Too many open files\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /small.txt: Error 500: Internal Server Error\n"), std::string::npos)
      << log;
}

// Rotation: once the file is moved away, the next line goes to a new file
// at the path (no signal needed); the moved file keeps the lines before.
TEST_F(LogTest, LogsFollowTheirPathAfterRotation) {
  ASSERT_TRUE(start_logging());
  exchange("GET /first HTTP/1.0\r\n\r\n");
  // A rename leaves an open descriptor on the moved file, so an engine that simply kept writing to
  // it would put /second into error.log.1.
  ASSERT_EQ(rename((base_ + "/error.log").c_str(), (base_ + "/error.log.1").c_str()), 0);
  ASSERT_EQ(rename((base_ + "/access.log").c_str(), (base_ + "/access.log.1").c_str()), 0);
  exchange("GET /second HTTP/1.0\r\n\r\n");
  struct Case {
    const char *name;
    std::string old_file, new_file;
  } cases[] = {
      {"error log", read_file(base_ + "/error.log.1"), error_log()},
      {"access log", read_file(base_ + "/access.log.1"), access_log()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.old_file.find("/first"), std::string::npos) << c.old_file;
    EXPECT_EQ(c.old_file.find("/second"), std::string::npos) << c.old_file;
    EXPECT_NE(c.new_file.find("/second"), std::string::npos) << c.new_file;
    EXPECT_EQ(c.new_file.find("/first"), std::string::npos) << c.new_file;
  }
}
