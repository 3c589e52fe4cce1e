// engine_fixture.h: the real engine on a system-chosen loopback port with a
// temporary document root, raw-socket clients to talk to it, a digest client,
// and the file and command helpers the engine tests share.
#ifndef NET_CLIENT_TESTS_ENGINE_FIXTURE_H
#define NET_CLIENT_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "shell.h"

// A value that a callback sets on a worker thread and the test reads later.
template <typename T> class Shared {
public:
  void set(const T &value) {
    std::lock_guard<std::mutex> lock(lock_);
    value_ = value;
  }
  T get() {
    std::lock_guard<std::mutex> lock(lock_);
    return value_;
  }

private:
  std::mutex lock_;
  T value_{};
};

// One HTTP reply as a client sees it.
struct Reply {
  std::string raw; // every byte that came
  int status = 0;
  std::string status_line;
  std::string head;                           // through the empty line
  std::map<std::string, std::string> headers; // names in lower case; the first of a name
  std::string body;
  bool has(const std::string &name) const { return headers.count(lower(name)) != 0; }
  // The value of the first header of that name (ASCII case ignored), or "".
  std::string header(const std::string &name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
  }
  static std::string lower(std::string text);
};

// raw with the Date line (an IMF-fixdate, right behind the status line) of
// each head taken out, for comparing heads byte for byte.
std::string without_date(const std::string &raw);

// Parses raw bytes that hold one reply, after any interim "100 Continue"
// (the body is whatever follows the head, its chunks decoded when the head
// names the chunked coding).
Reply parse_reply(const std::string &raw);

// How many bytes of text a chunked body takes, through its last chunk,
// with the data of its chunks in *body; npos while that end has not come
// (or the chunks are malformed).
size_t chunked_length(const std::string &text, std::string *body);

// A client socket with a 10-second time-out on every wait.
class Client {
public:
  explicit Client(int port, const char *from_ip = nullptr);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string &bytes);
  // Ends the sending direction: the engine sees the end of the request.
  void shutdown_sending();
  // One reply framed by its Content-Length or its chunks (no body for HEAD,
  // 1xx, 204, 304).
  bool read_reply(Reply *reply, bool head_request = false);
  // Everything up to the peer's close.
  std::string read_all();
  // True when the peer closes (or resets) within timeout_ms, with no data.
  bool peer_closed(int timeout_ms = 2000);
  void close_now();

private:
  bool fill();
  int fd_ = -1;
  std::string pending_;
};

// mg_md5 of one text.
std::string md5(const std::string &text);

// The fields a digest client sends, and the response it computes from them.
struct Digest {
  std::string user = "admin", realm = "site", password = "secret";
  std::string method = "GET", uri = "/";
  std::string nonce; // the current time unless set
  std::string nc = "00000001", cnonce = "0a4f113b", qop = "auth";

  Digest();
  Digest(const std::string &method, const std::string &uri);
  std::string response() const;
  // The "Authorization" header line (with "\r\n") carrying resp.
  std::string header(const std::string &resp) const;
  std::string header() const { return header(response()); }
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The zombie children of this process, as "pid name" lines.
std::vector<std::string> zombie_children();
int open_descriptor_count();

// Starts an engine of its own (beside the fixture's) whose log messages
// are appended to *logs. Null pairs are passed as null values.
mg_context *start_engine(const std::vector<const char *> &pairs, std::vector<std::string> *logs);

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine with name/value pairs; listening_ports 127.0.0.1:0,
  // document_root (the temporary folder) and num_threads 4 are added unless
  // given. Gives false when mg_start failed.
  bool start(const std::vector<std::string> &options = {});
  void stop();

  // Connects, sends raw, reads until the engine closes.
  std::string exchange(const std::string &raw);
  // One GET over HTTP/1.1, its reply framed by Content-Length.
  Reply get(const std::string &target, const std::string &extra_headers = "");
  // A request with extra header lines (each ending in "\r\n") and a body
  // (with its Content-Length unless the headers give one); the sending
  // direction ends after it, and the reply is read until the engine closes.
  Reply request(const std::string &method, const std::string &target,
                const std::string &headers = "", const std::string &body = "");
  std::string url(const std::string &target) const;

  // Files below the document root; "../x" lands beside it in base_.
  // Missing folders are made.
  void write_file(const std::string &relative, const std::string &content, int mode = 0644);
  void set_mtime(const std::string &relative, long seconds);
  std::string path_of(const std::string &relative) const { return root_ + "/" + relative; }

  std::vector<std::string> log_messages();
  // True when a logged message holds fragment, waiting up to wait_ms for it.
  bool logged(const std::string &fragment, int wait_ms = 0);
  // remote_user of each request offered to the callback ("-" when none), in order.
  std::vector<std::string> users();

  // Called for EVENT_NEW_REQUEST when set; null lets the engine serve.
  std::function<void *(mg_connection *, mg_request_info *)> on_request;
  // Called, when set, for the events of accepted WebSockets.
  std::function<void *(mg_event, mg_connection *, mg_request_info *)> on_websocket;
  bool consume_logs = false; // the callback swallows EVENT_LOG messages

  std::string base_; // the temporary folder
  std::string root_; // base_/root, the document root
  mg_context *ctx_ = nullptr;
  int port_ = 0;

private:
  static void *callback(mg_event event, mg_connection *conn, mg_request_info *info);
  std::mutex log_lock_;
  std::vector<std::string> logs_;
  std::vector<std::string> users_;
  int fds_at_start_ = 0;
};

#endif
