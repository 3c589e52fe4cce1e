// conn_loop_test.cpp: connections that wait hold no worker: the deadlines
// that close them, the I/O deadline of a worker, the connection limit, many
// kept connections at once, fair turns for busy ones, kept connections
// taken over from a worker that a callback holds (replies handed back to it
// too), new connections taken while callbacks hold the workers that
// accept, and the stop.
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "held_sockets.h"

class ConnLoopTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("a.txt", "hello");
  }
};

static int thread_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count - 2; // "." and ".."
}

static double cpu_seconds() {
  struct rusage use;
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// True when a whole reply with the body "hello" is in `received`.
static bool hello_in(const std::string &received) {
  return received.find("\r\n\r\nhello") != std::string::npos;
}

TEST_F(ConnLoopTest, DeadlinesCloseConnectionsThatWait) {
  // The head deadline is well apart from the idle one, so that a row that
  // should close when idle cannot pass by the head deadline.
  const int head_ms = 2500, idle_ms = 400, io_ms = 1200;
  const int trickle_ms = 100; // the watch trickles that often
  struct Case {
    const char *name;
    std::string opening;
    std::string trickle;
    bool answered; // at once; the deadline runs from the reply
    int deadline_ms;
  } cases[] = {
      {"sends nothing", "", "", false, head_ms},
      {"stops in the middle of its head", "GET /a.txt HTTP/1.1\r\nHost: x\r\n", "", false, head_ms},
      {"trickles its head a byte at a time", "",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a'), false, head_ms},
      {"stays idle after a reply", "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", "", true, idle_ms},
      {"stops in the next head after a reply",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /a.txt HT", "", true, head_ms},
      // A body is collected before the request is answered, and a gap in it
      // ends the connection by the I/O deadline.
      {"leaves most of its body unsent",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789", "", false, io_ms},
      {"stays idle after the rest of its body",
       "GET /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n0123456789", "ab", true,
       trickle_ms + idle_ms}, // the first byte goes at once
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "request_timeout_ms", std::to_string(head_ms),
                     "keep_alive_timeout_ms", std::to_string(idle_ms), "io_timeout_ms",
                     std::to_string(io_ms)}));
  std::vector<HeldSocket> sockets;
  for (const Case &c : cases) {
    sockets.push_back(hold_socket(port_, c.opening));
    sockets.back().trickle = c.trickle;
  }
  watch_until_closed(sockets, std::chrono::seconds(5));
  for (size_t i = 0; i < sockets.size(); i++) {
    const Case &c = cases[i];
    const HeldSocket &s = sockets[i];
    SCOPED_TRACE(c.name);
    ASSERT_GE(s.fd, 0);
    EXPECT_TRUE(s.is_closed);
    EXPECT_EQ(hello_in(s.received), c.answered) << s.received;
    EXPECT_GE(s.waited_ms(), c.deadline_ms - 100);
    EXPECT_LE(s.waited_ms(), c.deadline_ms + 1000);
  }
  close_all(sockets);
}

TEST_F(ConnLoopTest, IoDeadlineEndsAWorkersStalledReadOrWrite) {
  const int io_ms = 600;
  const int64_t big = 64 << 20; // far more than the socket buffers hold
  Shared<int64_t> moved;
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    if (strcmp(ri->uri, "/read") == 0) {
      char buf[100];
      int got = 0, n;
      while (got < (int)sizeof buf && (n = mg_read(conn, buf + got, sizeof buf - got)) > 0)
        got += n;
      moved.set(got);
    } else {
      std::string chunk(1 << 20, 'x');
      mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n", (long long)big);
      int64_t sent = 0;
      for (int n; sent < big && (n = mg_write(conn, chunk.data(), chunk.size())) > 0;) {
        sent += n;
        if (n < (int)chunk.size()) break;
      }
      moved.set(sent);
    }
    return (void *)"handled";
  };
  // A body is collected before the handler runs: one that stops never
  // reaches it, and the layer ends the connection by the deadline.
  struct Case {
    const char *name;
    std::string request;
    bool served;
    int64_t whole; // what the worker would move without the deadline
  } cases[] = {
      {"a body that stops",
       "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789", false, 100},
      {"a client that reads nothing", "GET /write HTTP/1.1\r\nHost: t\r\n\r\n", true, big},
  };
  ASSERT_TRUE(start({"io_timeout_ms", std::to_string(io_ms)}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    moved.set(-1);
    std::vector<HeldSocket> sockets = {hold_socket(port_, c.request)};
    ASSERT_GE(sockets[0].fd, 0);
    // Nothing is read until the worker (or the layer) gave up.
    for (int i = 0; i < 100 && moved.get() < 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!c.served && i * 50 > io_ms + 500) break;
    }
    int64_t n = moved.get();
    if (c.served) {
      EXPECT_GE(n, 0) << "the worker still waits";
      EXPECT_LT(n, c.whole);
    } else {
      EXPECT_EQ(n, -1) << "the handler ran without its body";
    }
    watch_until_closed(sockets, std::chrono::seconds(5));
    EXPECT_TRUE(sockets[0].is_closed) << sockets[0].received.size();
    EXPECT_LE(sockets[0].waited_ms(), io_ms + 1000);
    close_all(sockets);
  }
}

TEST_F(ConnLoopTest, AtTheLimitTheLongestIdleGoesFirstThenAcceptingWaits) {
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "max_connections", "3"}));
  const std::string get = "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  Client a(port_), b(port_);
  Reply r;
  ASSERT_TRUE(a.send(get) && a.read_reply(&r));
  ASSERT_TRUE(b.send(get) && b.read_reply(&r));
  Client c(port_);
  ASSERT_TRUE(c.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n")); // part of a head: not idle

  // A fourth: the longest-idle (a) makes room for it.
  Client d(port_);
  ASSERT_TRUE(d.send(get) && d.read_reply(&r));
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(a.peer_closed());
  ASSERT_TRUE(b.send(get) && b.read_reply(&r));

  // None idle (the start of a next head came behind each reply): a fifth
  // waits, without the accept thread spinning, until one ends.
  ASSERT_TRUE(b.send(get + "GET /a.txt") && b.read_reply(&r));
  ASSERT_TRUE(d.send(get + "GET /a.txt") && d.read_reply(&r));
  Client e(port_);
  ASSERT_TRUE(e.send(get));
  double before = cpu_seconds();
  struct pollfd fd = {e.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 700), 0) << "answered beyond the limit";
  EXPECT_LT(cpu_seconds() - before, 0.2);
  c.close_now();
  ASSERT_TRUE(e.read_reply(&r));
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ConnLoopTest, TenThousandKeptConnectionsHoldNoThreads) {
  const int count = 10000, workers = 4;
  if (!raise_descriptor_limit(count + 500)) GTEST_SKIP() << "not enough descriptors";
  int threads_before = thread_count();
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "num_threads", std::to_string(workers)}));
  std::string ready = base_ + "/clients.ready";
  std::string out;
  const char *source = getenv("NET_CLIENT_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::thread clients([&] {
    out =
        run_command_with_errors(python() + " " + shell_quote(std::string(source)) +
                                "/tests/support/held_clients.py " + std::to_string(port_) + " " +
                                std::to_string(count) + " " + shell_quote(ready) + " --get /a.txt");
  });
  for (int i = 0; i < 1200 && !file_exists(ready); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // All are answered and kept; the engine runs its workers and the accept
  // thread (beside this test's client thread), no thread per connection.
  EXPECT_TRUE(file_exists(ready));
  EXPECT_LE(thread_count() - threads_before, workers + 2);
  stop(); // closes every connection it holds
  clients.join();
  EXPECT_EQ(out, std::to_string(count) + "\n" + std::to_string(count) + "\n");
}

TEST_F(ConnLoopTest, BusyKeptConnectionsAreServedInTurn) {
  const int clients = 32, workers = 10;
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "num_threads", std::to_string(workers)}));
  std::atomic<bool> done{false};
  std::vector<int> replies(clients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      Client client(port_);
      Reply r;
      while (!done.load() && client.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n") &&
             client.read_reply(&r))
        replies[i]++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  done = true;
  for (std::thread &t : threads) t.join();
  int total = 0, fewest = replies[0];
  for (int n : replies) {
    total += n;
    fewest = std::min(fewest, n);
  }
  // Each connection gets its turns, not only the first ten.
  EXPECT_GE(fewest * 4 * clients, total) << "fewest " << fewest << " of " << total;
}

// Answers a request once release is set (at most 5 s on): the callback
// holds its worker.
static void *answer_held(mg_connection *conn, const std::atomic<bool> &release) {
  for (int i = 0; i < 500 && !release.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
  return (void *)"done";
}

// Opens count connections, each kept after one answered request, in order:
// the engine hands them to its sets in turn.
static bool open_kept(int port, int count, std::vector<std::unique_ptr<Client>> *clients) {
  Reply r;
  for (int i = 0; i < count; i++) {
    clients->emplace_back(new Client(port));
    if (!clients->back()->send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n") ||
        !clients->back()->read_reply(&r))
      return false;
  }
  return true;
}

// Sends the request that a callback answers only once released, and gives
// the callback time to take its worker.
static bool hold_worker_of(Client *client) {
  if (!client->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

// Lets the held callbacks answer, and reads the answer on client.
static void expect_held_answer(Client *client, std::atomic<bool> *release) {
  *release = true;
  Reply r;
  ASSERT_TRUE(client->read_reply(&r));
  EXPECT_EQ(r.body, "held");
}

static long long ms_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

TEST_F(ConnLoopTest, AWorkerHeldByACallbackLeavesItsConnectionsToTheOthers) {
  // Kept connections stay with the worker that took them; while a callback
  // holds that worker, another takes their requests.
  const int kept = 4, workers = 2;
  std::atomic<bool> release{false};
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    return strcmp(ri->uri, "/hold") == 0 ? answer_held(conn, release) : nullptr;
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "num_threads", std::to_string(workers)}));
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_TRUE(open_kept(port_, kept, &clients));
  Reply r;
  ASSERT_TRUE(hold_worker_of(clients[0].get()));
  auto begin = std::chrono::steady_clock::now();
  for (int i = 1; i < kept; i++) {
    ASSERT_TRUE(clients[i]->send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(clients[i]->read_reply(&r));
    EXPECT_EQ(r.body, "hello") << i;
  }
  auto waited = ms_since(begin);
  EXPECT_LT(waited, 2000) << "the held worker's connections waited for its callback";
  expect_held_answer(clients[0].get(), &release);
}

TEST_F(ConnLoopTest, RepliesHandedBackToAHeldWorkerGoOutThroughAnother) {
  // Connections go to the two workers' sets in turn: clients 0 and 2 share
  // one. Client 2's request is detached and answered from this thread while
  // a callback of client 0 holds their worker; the other worker sends the
  // reply, and the connection serves its next request.
  const int kept = 3, workers = 2;
  std::atomic<bool> release{false};
  std::atomic<mg_connection *> detached{nullptr};
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    if (strcmp(ri->uri, "/detach") == 0) {
      mg_detach(conn, 1);
      detached = conn;
      return (void *)"detached";
    }
    return strcmp(ri->uri, "/hold") == 0 ? answer_held(conn, release) : nullptr;
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes", "num_threads", std::to_string(workers)}));
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_TRUE(open_kept(port_, kept, &clients));
  Reply r;
  ASSERT_TRUE(clients[2]->send("GET /detach HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 500 && detached.load() == nullptr; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(detached.load(), nullptr);
  mg_wait_for_worker_done(detached.load());
  ASSERT_TRUE(hold_worker_of(clients[0].get()));
  auto begin = std::chrono::steady_clock::now();
  static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhanded";
  mg_hand_back(detached.load(), reply, sizeof reply - 1, 1);
  ASSERT_TRUE(clients[2]->read_reply(&r));
  EXPECT_EQ(r.body, "handed");
  ASSERT_TRUE(clients[2]->send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(clients[2]->read_reply(&r));
  EXPECT_EQ(r.body, "hello");
  auto waited = ms_since(begin);
  EXPECT_LT(waited, 2000) << "the handed reply waited for the held worker's callback";
  expect_held_answer(clients[0].get(), &release);
}

TEST_F(ConnLoopTest, NewConnectionsAreTakenWhileCallbacksHoldTheAcceptingWorkers) {
  // On one processor two of the three workers have the listener in their
  // sets; while callbacks hold two workers, the third takes new connections.
  const int workers = 3, holds = 2;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  on_request = [&](mg_connection *conn, mg_request_info *ri) -> void * {
    if (strcmp(ri->uri, "/hold") != 0) return nullptr;
    holding++;
    return answer_held(conn, release);
  };
  // The engine counts the processors of the thread that starts it, and its
  // threads inherit them.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  bool started = start({"num_threads", std::to_string(workers)});
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(started);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < holds; i++) {
    held.emplace_back(new Client(port_));
    ASSERT_TRUE(held[i]->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 200 && holding.load() < holds; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), holds);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    Client client(port_);
    Reply r;
    ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n") && client.read_reply(&r));
    EXPECT_EQ(r.body, "hello") << i;
  }
  auto waited = ms_since(begin);
  EXPECT_LT(waited, 2000) << "new connections waited for the callbacks";
  for (auto &client : held) expect_held_answer(client.get(), &release);
}
