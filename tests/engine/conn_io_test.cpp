// conn_io_test.cpp: mg_read, mg_printf, mg_get_var, mg_get_cookie, error
// replies, and detached connections answered from another thread.
#include <string.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "engine_fixture.h"

// Exercises what a request callback can do with its connection: read the body, print, look up
// query variables and cookies, and detach the connection to answer later. A test puts its probe
// into on_request before start(), sends raw bytes from a client, and has the callback report what
// it saw either in the reply text or through a variable shared with the test thread. The GetVar
// table needs no server and calls the parser directly. In the detached cases the connection leaves
// the callback unanswered, and whoever holds it must write the reply and close it.
class ConnIoTest : public EngineTest {};

// The body goes out through mg_write and not in the mg_printf text, because mg_printf cuts its
// output at 511 characters and some bodies here exceed 1000. The result is non-null so that a
// callback can end with it as its own return value.
static void *reply_text(mg_connection *conn, const std::string &text) {
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)text.size());
  mg_write(conn, text.data(), text.size());
  return (void *)"done";
}

TEST_F(ConnIoTest, ReadHandsOutTheBodyInOrderAndThenZero) {
  // Each request names the piece size; the reply lists the sizes mg_read gave.
  on_request = [](mg_connection *conn, mg_request_info *ri) -> void * {
    char var[16];
    mg_get_var(ri->query_string, strlen(ri->query_string), "piece", var, sizeof var);
    size_t piece = (size_t)atoi(var);
    std::string body, counts;
    char buf[2048];
    int n;
    do {
      n = mg_read(conn, buf, piece);
      counts += std::to_string(n) + ",";
      if (n > 0) body.append(buf, (size_t)n);
    } while (n > 0);
    return reply_text(conn, counts + body);
  };
  ASSERT_TRUE(start());
  Reply r = get("/?piece=10");
  EXPECT_EQ(r.body, "0,"); // no Content-Length: nothing to read

  Client small(port_);
  small.send("POST /?piece=100 HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde");
  ASSERT_TRUE(small.read_reply(&r));
  EXPECT_EQ(r.body, "5,0,abcde");

  std::string first(100, 'f'), rest(900, 'r');
  Client split(port_);
  split.send("POST /?piece=1000 HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  split.send(rest);
  ASSERT_TRUE(split.read_reply(&r));
  EXPECT_EQ(r.body, "1000,0," + first + rest);

  Client pieces(port_);
  pieces.send("POST /?piece=64 HTTP/1.0\r\nContent-Length: 150\r\n\r\n" + first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pieces.send(std::string(50, 'r'));
  ASSERT_TRUE(pieces.read_reply(&r));
  EXPECT_EQ(r.body, "64,64,22,0," + first + std::string(50, 'r'));
}

TEST_F(ConnIoTest, PrintfCutsLongTextAndLogsIt) {
  Shared<int> written;
  on_request = [&](mg_connection *conn, mg_request_info *) -> void * {
    written.set(mg_printf(conn, "%s", std::string(600, 'x').c_str()));
    return (void *)"done";
  };
  ASSERT_TRUE(start());
  // The callback writes no status line, so the raw reply is just the text that survived the cut.
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), std::string(511, 'x'));
  // The result is the number of characters kept, not the 600 that the full text would need.
  EXPECT_EQ(written.get(), 511);
  // The log line quotes only the first 200 characters of the text.
  EXPECT_TRUE(logged("truncating vsnprintf buffer: [" + std::string(200, 'x') + "]", 2000));
}

TEST(GetVar, Table) {
  const std::string data = "a=1&b=x+y%21&c=3&empty=&ab=z&d%41=q";
  struct Case {
    const char *name;
    size_t size;
    int result;
    const char *value;
  } cases[] = {
      {"b", 64, 4, "x y!"}, {"B", 64, 4, "x y!"}, // names compare ignoring case
      {"a", 64, 1, "1"},    {"c", 64, 1, "3"},
      {"empty", 64, 0, ""}, {"d", 64, -1, ""}, // not present
      {"b", 4, -1, ""},                        // the value does not fit
      {"ab", 64, 1, "z"},                      // not found inside "b=..."
      {"dA", 64, -1, ""},                      // names are not decoded
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.size));
    char dst[64] = "junk";
    EXPECT_EQ(mg_get_var(data.data(), data.size(), c.name, dst, c.size), c.result);
    EXPECT_STREQ(dst, c.value);
  }
}

TEST_F(ConnIoTest, GetCookieTable) {
  on_request = [](mg_connection *conn, mg_request_info *ri) -> void * {
    char name[32], size[8], dst[64] = "junk";
    mg_get_var(ri->query_string, strlen(ri->query_string), "name", name, sizeof name);
    mg_get_var(ri->query_string, strlen(ri->query_string), "size", size, sizeof size);
    int rc = mg_get_cookie(conn, name, dst, (size_t)atoi(size));
    return reply_text(conn, std::to_string(rc) + "|" + dst);
  };
  ASSERT_TRUE(start());
  struct Case {
    const char *cookie; // null: no Cookie header
    const char *name;
    int size;
    const char *expected;
  } cases[] = {
      {"a=1; color=\"abc\"; b=2", "color", 64, "4|abc"},
      {nullptr, "color", 64, "0|"},
      {"a=1; color=\"abc\"; b=2", "x", 64, "-1|"},
      {"a=1; b=2", "a", 64, "2|1"}, // the ";" before the blank is dropped
      {"a=1; b=2", "b", 64, "2|2"},
      {"sid=1; id=2", "id", 64, "2|2"}, // the whole name, not the end of "sid"
      {"sid=1", "id", 64, "-1|"},
      {"a=12345", "a", 5, "-1|"}, // does not fit
      {"a=1234", "a", 5, "5|1234"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cookie ? c.cookie : "(none)") + " " + c.name);
    std::string header = c.cookie ? std::string("Cookie: ") + c.cookie + "\r\n" : "";
    EXPECT_EQ(get(std::string("/?name=") + c.name + "&size=" + std::to_string(c.size), header).body,
              c.expected);
  }
}

TEST_F(ConnIoTest, ErrorRepliesCarryTheirLength) {
  write_file("a.txt", "hello");
  ASSERT_TRUE(start());
  Reply r = parse_reply(exchange("GET /missing HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(without_date(r.head),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(r.body, "Error 404: Not Found\nFile not found");

  r = parse_reply(
      exchange("GET /a.txt HTTP/1.0\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n"));
  // A 304 carries no body headers (a cache would take them for its copy).
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("content-type"), "");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "");
}

TEST_F(ConnIoTest, DetachedConnectionIsAnsweredAndClosedFromAnotherThread) {
  std::mutex lock;
  std::thread answerer;
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    mg_detach(conn, 1);
    std::string uri = ri->uri;
    std::lock_guard<std::mutex> hold(lock);
    // Starts at once: closing must wait until the worker is done with it.
    answerer = std::thread([conn, uri] {
      std::string text = "later:" + uri;
      mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)text.size());
      mg_write(conn, text.data(), text.size());
      mg_close_detached_connection(conn);
    });
    return (void *)"detached";
  };
  const std::string log = base_ + "/access.log";
  ASSERT_TRUE(start({"access_log_file", log}));
  EXPECT_EQ(parse_reply(exchange("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")).body, "later:/x");
  std::lock_guard<std::mutex> hold(lock);
  answerer.join();
  EXPECT_NE(read_file(log).find("\"GET /x HTTP/1.1\" -1 0"), std::string::npos);
}

TEST_F(ConnIoTest, DetachedConnectionOutlivesTheEngine) {
  std::atomic<mg_connection *> held{nullptr};
  on_request = [&](mg_connection *conn, mg_request_info *) -> void * {
    mg_detach(conn, 1);
    held = conn;
    return (void *)"detached";
  };
  ASSERT_TRUE(start());
  Client c(port_);
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (held == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop();
  const char text[] = "HTTP/1.1 204 No Content\r\n\r\n";
  EXPECT_EQ(mg_write(held, text, strlen(text)), (int)strlen(text));
  mg_close_detached_connection(held);
  EXPECT_EQ(c.read_all(), text);
}
