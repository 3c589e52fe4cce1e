// conn_states_test.cpp: the states a connection goes through in the
// connection layer, as a client sees them: bodies that come in pieces,
// with a length or chunked, collected before the handler runs (in memory or
// in an unnamed file that is gone afterwards), the answers the head alone
// decides (100 Continue only when the body will be read, 413 before the
// body), pipelining behind a body, a close at every point of a request, and
// slow bodies and readers that hold no worker.
#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "held_sockets.h"

namespace {

// The descriptors of this process that lead into dir.
int descriptors_into(const std::string &dir) {
  int count = 0;
  DIR *fds = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(fds)) {
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    count += strncmp(target, dir.c_str(), dir.size()) == 0;
  }
  closedir(fds);
  return count;
}

int entries_in(const std::string &dir) {
  int count = 0;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  return count;
}

} // namespace

class ConnStatesTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("a.txt", "hello");
    write_file("private/.htpasswd", "admin:site:" + md5("admin:site:secret") + "\n");
    write_file("private/p.txt", "secret page");
    bodies_ = base_ + "/bodies";
    write_file("../bodies/.keep", "");
    // The echo: the body as the handler reads it, the framing headers it
    // sees, and whether the body was in a file of body_temp_dir meanwhile.
    on_request = [this](mg_connection *conn, mg_request_info *ri) -> void * {
      if (strcmp(ri->uri, "/echo") != 0) return nullptr;
      std::string body;
      char piece[100];
      for (int n; (n = mg_read(conn, piece, sizeof piece)) > 0;) body.append(piece, n);
      const char *cl = mg_get_header(conn, "Content-Length");
      const char *te = mg_get_header(conn, "Transfer-Encoding");
      std::string text = body + "|cl=" + (cl ? cl : "-") + "|te=" + (te ? te : "-");
      if (descriptors_into(bodies_) > 0) text += "|file";
      mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)text.size());
      mg_write(conn, text.data(), text.size());
      return (void *)"done";
    };
  }

  bool start_layer(const std::vector<std::string> &more = {}) {
    std::vector<std::string> options = {
        "enable_keep_alive", "yes",   "authentication_domain", "site",  "body_buffer_size", "64",
        "body_temp_dir",     bodies_, "max_body_size",         "100000"};
    options.insert(options.end(), more.begin(), more.end());
    return start(options);
  }

  std::string bodies_;
};

// Bytes a client sends, and how long it pauses after them; "" shuts its
// sending direction down.
struct Step {
  std::string bytes;
  int pause_ms;
};

TEST_F(ConnStatesTest, BodiesAndTheAnswersTheHeadDecides) {
  const std::string big(1000, 'x');
  const std::string get = "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> replies; // status, and the body of a 200; "100" an interim reply
    bool closes;                      // the engine closes after the last reply
  } cases[] = {
      {"a body in pieces",
       {{post + "Content-Length: 10\r\n\r\n01234", 100}, {"567", 100}, {"89" + get, 0}},
       {"200 0123456789|cl=10|te=-", "200 hello"},
       false},
      {"a body past body_buffer_size goes through a file",
       {{post + "Content-Length: 1000\r\n\r\n" + big.substr(0, 300), 100},
        {big.substr(300) + get, 0}},
       {"200 " + big + "|cl=1000|te=-|file", "200 hello"},
       false},
      {"a chunked body in pieces, with an extension and a trailer",
       {{chunked + "5;ext=1\r\nhel", 100},
        {"lo\r\n6\r\n worl", 100},
        {"d\r\n0\r\nX-Trailer: t\r\n\r\n" + get, 0}},
       {"200 hello world|cl=11|te=-", "200 hello"},
       false},
      {"a chunked body whole in one segment, pipelined",
       {{chunked + "3\r\nabc\r\n0\r\n\r\n" + get + get, 0}},
       {"200 abc|cl=3|te=-", "200 hello", "200 hello"},
       false},
      {"a chunked body past body_buffer_size",
       {{chunked + "1f4\r\n" + big.substr(0, 500) + "\r\n", 100},
        {"1f4\r\n" + big.substr(500) + "\r\n0\r\n\r\n", 0}},
       {"200 " + big + "|cl=1000|te=-|file"},
       false},
      {"a body with a GET, in the same segment as the next request",
       {{"GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get, 0}},
       {"200 hello", "200 hello"},
       false},
      {"100 Continue when the body will be read",
       {{post + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", 200}, {"abc", 0}},
       {"100", "200 abc|cl=3|te=-"},
       false},
      {"100 Continue for a chunked body",
       {{post + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        {"2\r\nok\r\n0\r\n\r\n", 0}},
       {"100", "200 ok|cl=2|te=-"},
       false},
      {"413 before the body, without 100 Continue",
       {{post + "Expect: 100-continue\r\nContent-Length: 100001\r\n\r\n", 0}},
       {"413"},
       true},
      {"401 for a protected path before the body, without 100 Continue",
       {{"POST /private/p.txt HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: "
         "3\r\n\r\n",
         0}},
       {"401"},
       true},
      {"a chunk past max_body_size", {{chunked + "186a1\r\nabc", 0}}, {"413"}, true},
      {"a malformed chunk size", {{chunked + "3x\r\nabc\r\n0\r\n\r\n" + get, 0}}, {"400"}, true},
      {"a chunk without its line end", {{chunked + "3\r\nabcd\r\n0\r\n\r\n", 0}}, {"400"}, true},
      {"a coding other than chunked",
       {{post + "Transfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get, 0}},
       {"501"},
       true},
      {"chunked beside a length",
       {{post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
             get,
         0}},
       {"400"},
       true},
      {"a chunked body cut by the peer", {{chunked + "5\r\nhel", 100}, {"", 0}}, {"400"}, true},
      {"a body with a length cut by the peer: the handler sees it end",
       {{post + "Content-Length: 10\r\n\r\n01234", 100}, {"", 0}},
       {"200 01234|cl=10|te=-"},
       true},
  };
  ASSERT_TRUE(start_layer());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    for (const Step &s : c.steps) {
      if (s.bytes.empty())
        client.shutdown_sending();
      else
        ASSERT_TRUE(client.send(s.bytes));
      if (s.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
    }
    for (const std::string &expected : c.replies) {
      Reply r;
      ASSERT_TRUE(client.read_reply(&r));
      // An interim reply reads as one of its own, which parse_reply skips.
      bool interim = r.raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0;
      std::string seen = interim ? "100" : std::to_string(r.status);
      if (r.status == 200) seen += " " + r.body;
      EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(client.peer_closed(c.closes ? 2000 : 200), c.closes);
  }
  // The bodies' files had no name and went with their requests.
  EXPECT_EQ(descriptors_into(bodies_), 0);
  EXPECT_EQ(entries_in(bodies_), 0);
}

// A request cut at every point of its head and body (with a length and
// chunked) leaves the engine serving, with nothing of it left open.
TEST_F(ConnStatesTest, ACloseAtEveryPointOfARequest) {
  ASSERT_TRUE(start_layer({"num_threads", "1"}));
  const std::string requests[] = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
          std::string(64, 'c') + "\r\n20;x=y\r\n" + std::string(32, 'd') + "\r\n0\r\nT: v\r\n\r\n",
      "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const std::string &request : requests) {
    for (size_t cut = 0; cut < request.size(); cut += 3) {
      Client client(port_);
      ASSERT_TRUE(client.send(request.substr(0, cut)));
      client.close_now();
    }
  }
  EXPECT_EQ(get("/a.txt").body, "hello");
  // The last connections may still be ending on the worker.
  for (int i = 0; i < 50 && descriptors_into(bodies_) > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(descriptors_into(bodies_), 0);
  EXPECT_EQ(entries_in(bodies_), 0);
}

// Slow bodies to a CGI program and readers that take nothing of a big file
// hold no worker: with four workers, a plain GET is answered at once
// beside twenty of each.
TEST_F(ConnStatesTest, SlowBodiesAndSlowReadersHoldNoWorker) {
  write_file("sink.cgi",
             "#!/bin/sh\ncat > /dev/null\nprintf 'Content-Type: text/plain\\r\\n\\r\\nread'\n",
             0755);
  write_file("big.bin", std::string(8 << 20, 'r'));
  ASSERT_TRUE(start({"num_threads", "4", "cgi_extensions", ".cgi"}));
  std::vector<HeldSocket> bodies, readers;
  for (int i = 0; i < 20; i++) {
    bodies.push_back(
        hold_socket(port_, "POST /sink.cgi HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    bodies.back().trickle = std::string(1000, 'x'); // a byte every 100 ms
    readers.push_back(hold_socket(port_, "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; i++) {
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/a.txt").body, "hello");
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(1));
    watch_until_closed(bodies, std::chrono::milliseconds(200)); // they go on trickling
  }
  for (const HeldSocket &s : bodies) EXPECT_FALSE(s.is_closed);
  close_all(bodies);
  close_all(readers);
}

// A chunked body reaches a CGI program decoded, with its length in
// CONTENT_LENGTH, as if it had come with a Content-Length.
TEST_F(ConnStatesTest, AChunkedBodyReachesACgiProgramWithItsLength) {
  write_file("len.cgi",
             "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
             "printf '%s|%s|' \"$CONTENT_LENGTH\" \"${HTTP_TRANSFER_ENCODING:--}\"\ncat\n",
             0755);
  ASSERT_TRUE(start_layer());
  Reply r = parse_reply(exchange("POST /len.cgi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2;x\r\nef\r\n"
                                 "0\r\n\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "6|-|abcdef");
}

// A PUT whose body comes chunked and past body_buffer_size: the body is
// collected in an unnamed file beside its target, which becomes the file;
// nothing else is left there, nor in body_temp_dir.
TEST_F(ConnStatesTest, AChunkedPutBecomesItsFile) {
  write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  write_file("up/.keep", "");
  ASSERT_TRUE(start_layer({"put_delete_passwords_file", base_ + "/put.passwd"}));
  const std::string body(3000, 'p');
  std::string chunks;
  for (size_t at = 0; at < body.size(); at += 1000)
    chunks += "3e8\r\n" + body.substr(at, 1000) + "\r\n";
  Reply r = parse_reply(exchange("PUT /up/new.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                 Digest("PUT", "/up/new.bin").header() +
                                 "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(read_file(path_of("up/new.bin")), body);
  EXPECT_EQ(entries_in(path_of("up")), 1);
  EXPECT_EQ(entries_in(bodies_), 0);
}
