// engine_fixture.cpp: see engine_fixture.h.
#include "engine_fixture.h"

#include <regex>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the engine inside the test process and talks to it over loopback sockets. A test's set-up
// counts the open descriptors and makes a temporary directory, start() launches the engine with
// the test object as callback data, the request helpers send bytes and parse what returns, and the
// tear-down stops the engine and counts again. The count includes a few entries of its own, the
// directory being read among them, but the same ones each time, so only equality matters. Engine
// threads add to the logs and user names while the test reads them, so both are guarded by one
// lock.
int open_descriptor_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// One lock for every engine started through start_engine, as the callback knows only the vector
// and not its owner.
static std::mutex other_logs_lock;

// Runs on the engine's threads. Events other than log messages return null and are left to the
// engine, while the non-null result marks a message as handled.
static void *collect_logs(mg_event event, mg_connection *, mg_request_info *info) {
  if (event != EVENT_LOG) return nullptr;
  std::lock_guard<std::mutex> lock(other_logs_lock);
  static_cast<std::vector<std::string> *>(info->callback_data)->push_back(info->log_message);
  return (void *)"consumed";
}

// The pairs alternate name and value, and the engine expects a null pointer after the last one.
// The vector for the logs has to outlive the engine, since messages are added to it until the
// engine stops.
mg_context *start_engine(const std::vector<const char *> &pairs, std::vector<std::string> *logs) {
  std::vector<const char *> all = pairs;
  all.push_back(nullptr);
  return mg_start(collect_logs, logs, all.data());
}

std::string Reply::lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
  for (char &c : text) c = (char)tolower((unsigned char)c);
  return text;
}

std::string without_date(const std::string &raw) {
  // Removes the Date header only where it directly follows the status line and is well formed. A
  // misplaced or malformed date stays in the text and makes the caller's exact comparison fail.
  static const std::regex date(
      "(HTTP/1\\.1 [0-9]{3} [^\r\n]*\r\n)Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(raw, date, "$1");
}

size_t chunked_length(const std::string &text, std::string *body) {
  body->clear();
  for (size_t pos = 0;;) {
    size_t line_end = text.find("\r\n", pos);
    if (line_end == std::string::npos || line_end == pos) return std::string::npos;
    char *digits_end = nullptr;
    unsigned long size = strtoul(text.c_str() + pos, &digits_end, 16);
    if (digits_end != text.c_str() + line_end) return std::string::npos;
    pos = line_end + 2;
    if (size == 0) return text.compare(pos, 2, "\r\n") == 0 ? pos + 2 : std::string::npos;
    if (text.size() < pos + size + 2 || text.compare(pos + size, 2, "\r\n") != 0)
      return std::string::npos;
    body->append(text, pos, size);
    pos += size + 2;
  }
}

Reply parse_reply(const std::string &raw) {
  Reply r;
  r.raw = raw;
  size_t start = 0;
  while (raw.compare(start, 12, "HTTP/1.1 100") == 0) {
    size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    start = end + 4;
  }
  size_t end = raw.find("\r\n\r\n", start);
  size_t head_end = end == std::string::npos ? raw.size() : end + 4;
  r.head = raw.substr(start, head_end - start);
  r.body = raw.substr(head_end);
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  if (line.size() > 12) r.status = atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace(Reply::lower(line.substr(0, colon)),
                      v == std::string::npos ? "" : line.substr(v));
  }
  std::string chunks;
  if (r.header("transfer-encoding") == "chunked" &&
      chunked_length(r.body, &chunks) != std::string::npos)
    r.body = chunks;
  return r;
}

Client::Client(int port, const char *from_ip) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for each send or receive, so an engine that never answers makes a test fail
  // instead of hanging it.
  struct timeval limit = {10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Binding to a given source address makes the engine see the client under it. The port stays
  // zero, so the system picks one.
  if (from_ip != nullptr) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &local.sin_addr);
    bind(fd_, (sockaddr *)&local, sizeof local);
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect the descriptor is -1. The constructor reports nothing, but every later
  // send or read returns false.
  if (connect(fd_, (sockaddr *)&addr, sizeof addr) != 0) close_now();
}

Client::~Client() { close_now(); }

// Resetting the descriptor lets this be called more than once, as happens when a test closes the
// client and the destructor follows.
void Client::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Client::send(const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error, where a SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += (size_t)n;
  }
  return true;
}

// Closes only the sending side. The engine sees the end of the input, and its reply can still be
// read.
void Client::shutdown_sending() { shutdown(fd_, SHUT_WR); }

bool Client::fill() {
  char buf[65536];
  ssize_t n;
  // A child that ends (a CGI program, a command) may interrupt the wait.
  while ((n = recv(fd_, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  // Zero is an orderly close, a negative value an error or the time limit. Callers cannot tell
  // them apart and simply stop reading.
  if (n <= 0) return false;
  pending_.append(buf, (size_t)n);
  return true;
}

bool Client::read_reply(Reply *reply, bool head_request) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  *reply = parse_reply(pending_.substr(0, end + 4));
  pending_.erase(0, end + 4);
  bool has_body =
      !head_request && reply->status >= 200 && reply->status != 204 && reply->status != 304;
  if (has_body && reply->header("transfer-encoding") == "chunked") {
    size_t taken;
    while ((taken = chunked_length(pending_, &reply->body)) == std::string::npos) {
      if (!fill()) return false;
    }
    pending_.erase(0, taken);
    return true;
  }
  size_t length = 0;
  if (has_body) length = (size_t)atoll(reply->header("content-length").c_str());
  while (pending_.size() < length) {
    if (!fill()) return false;
  }
  reply->body = pending_.substr(0, length);
  pending_.erase(0, length);
  return true;
}

// Reads until the peer closes, an error occurs or the time limit passes. Bytes left over from
// earlier reads come first, and the swap leaves the buffer empty.
std::string Client::read_all() {
  while (fill()) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

bool Client::peer_closed(int timeout_ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  // Nothing to read within the time means that the connection is still open. A closed one counts
  // as readable and then yields zero bytes or an error, while waiting data yields a byte, which is
  // taken off the stream.
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string md5(const std::string &text) {
  // Room for 32 hexadecimal digits and the closing zero. mg_md5 takes a list of strings ended by a
  // null pointer, and the cast gives that null the pointer type a variable argument list needs.
  char buf[33];
  mg_md5(buf, text.c_str(), (char *)nullptr);
  return buf;
}

Digest::Digest() : nonce(std::to_string((unsigned long)time(nullptr))) {}

// Delegates to the default constructor first, so the nonce, the current time in seconds, is set
// here as well.
Digest::Digest(const std::string &m, const std::string &u) : Digest() {
  method = m;
  uri = u;
}

// The digest for a request with a qop value: the hash of user, realm and password and the hash of
// method and uri, joined with the nonce, counter, client nonce and qop. Changing any field changes
// the result, so fields have to be set before this is called.
std::string Digest::response() const {
  std::string ha1 = md5(user + ":" + realm + ":" + password);
  std::string ha2 = md5(method + ":" + uri);
  return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string Digest::header(const std::string &resp) const {
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
         nonce + "\", uri=\"" + uri + "\", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce +
         "\", response=\"" + resp + "\"\r\n";
}

// A file that cannot be opened gives an empty string, the same as an empty file. file_exists tells
// the two apart.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> zombie_children() {
  std::vector<std::string> found;
  DIR *d = opendir("/proc");
  if (d == nullptr) return found;
  const long self = (long)getpid();
  while (struct dirent *e = readdir(d)) {
    // Process directories are named by their number, and other entries of /proc are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...; comm may hold blanks, so parse after ")".
    size_t close_paren = stat.rfind(')');
    // A process may end between the directory read and this one. Its text is then empty, has no
    // parenthesis and is passed over.
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    // State Z with this process as parent is a child that has ended but was never waited for. It
    // is reported as number and command, so "4711 (sh) Z ..." becomes "4711 sh".
    if (ppid == self && state == 'Z')
      found.push_back(std::string(e->d_name) + " " +
                      stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1));
  }
  closedir(d);
  return found;
}

void EngineTest::SetUp() {
  // Counted before the test opens anything, as the tear-down expects the same number again.
  fds_at_start_ = open_descriptor_count();
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char pattern[] = "/tmp/engine_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  base_ = pattern;
  root_ = base_ + "/root";
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
}

void EngineTest::TearDown() {
  // The engine has to stop before its files are removed and before the count, since a running one
  // still holds its listening socket.
  stop();
  run_command("rm -rf " + shell_quote(base_));
  // Every socket and file the engine opened is closed again.
  EXPECT_EQ(open_descriptor_count(), fds_at_start_);
}

void *EngineTest::callback(mg_event event, mg_connection *conn, mg_request_info *info) {
  EngineTest *self = static_cast<EngineTest *>(info ? info->callback_data : nullptr);
  if (self == nullptr) return nullptr;
  if (event == EVENT_LOG) {
    std::lock_guard<std::mutex> lock(self->log_lock_);
    self->logs_.push_back(info->log_message);
    return self->consume_logs ? (void *)"consumed" : nullptr;
  }
  if (event == EVENT_WEBSOCKET_MESSAGE || event == EVENT_WEBSOCKET_CLOSE)
    return self->on_websocket ? self->on_websocket(event, conn, info) : nullptr;
  if (event != EVENT_NEW_REQUEST) return nullptr;
  {
    std::lock_guard<std::mutex> lock(self->log_lock_);
    self->users_.push_back(info->remote_user != nullptr ? info->remote_user : "-");
  }
  return self->on_request ? self->on_request(conn, info) : nullptr;
}

bool EngineTest::start(const std::vector<std::string> &options) {
  std::vector<std::string> all = options;
  // Options alternate name and value, so only every second entry is compared. Both the short and
  // the long name count, which keeps a default from being added to a value the test chose.
  auto given = [&](const char *a, const char *b) {
    for (size_t i = 0; i + 1 < options.size(); i += 2)
      if (options[i] == a || options[i] == b) return true;
    return false;
  };
  // Port 0 lets the system choose a free port, so tests can run side by side. The chosen number is
  // asked for once the engine is up.
  if (!given("p", "listening_ports")) all.insert(all.end(), {"listening_ports", "127.0.0.1:0"});
  if (!given("r", "document_root")) all.insert(all.end(), {"document_root", root_});
  if (!given("t", "num_threads")) all.insert(all.end(), {"num_threads", "4"});
  std::vector<const char *> pairs;
  // The pointers refer to the strings in the completed list, which must not change from here until
  // the engine has started.
  for (const std::string &s : all) pairs.push_back(s.c_str());
  pairs.push_back(nullptr);
  ctx_ = mg_start(callback, this, pairs.data());
  port_ = ctx_ ? mg_get_dynamic_client_port(ctx_) : 0;
  return ctx_ != nullptr;
}

// Clearing the pointer lets a test stop the engine itself, and start it again, without the
// tear-down stopping it twice.
void EngineTest::stop() {
  if (ctx_ != nullptr) mg_stop(ctx_);
  ctx_ = nullptr;
}

// Returns everything up to the close of the connection. If the engine keeps it open, the call
// lasts until the receive limit of ten seconds.
std::string EngineTest::exchange(const std::string &raw) {
  Client c(port_);
  c.send(raw);
  return c.read_all();
}

// Reads one reply by its announced length and so does not depend on the connection being closed.
// Each extra header has to bring its own line end.
Reply EngineTest::get(const std::string &target, const std::string &extra_headers) {
  Client c(port_);
  c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra_headers + "\r\n");
  Reply r;
  c.read_reply(&r);
  return r;
}

Reply EngineTest::request(const std::string &method, const std::string &target,
                          const std::string &headers, const std::string &body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  // The length is added only if there is a body and the caller gave none, which leaves room for a
  // deliberately wrong one. The search is for this exact spelling.
  if (!body.empty() && headers.find("Content-Length") == std::string::npos)
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  Client c(port_);
  c.send(raw + "\r\n" + body);
  // With the sending side closed the engine gets no further request, so reading to the end works
  // on a kept connection too.
  c.shutdown_sending();
  return parse_reply(c.read_all());
}

std::string EngineTest::url(const std::string &target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void EngineTest::write_file(const std::string &relative, const std::string &content, int mode) {
  std::string path = path_of(relative);
  // Creates each directory on the way, beginning below the temporary directory: "d/b.txt" tries
  // root and then root/d. For those that exist mkdir fails, which does no harm.
  for (size_t slash = path.find('/', base_.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  // The stream is a temporary that closes at the end of this statement, so the content is complete
  // before the mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), (mode_t)mode);
}

void EngineTest::set_mtime(const std::string &relative, long seconds) {
  // The same value, in seconds since 1970, serves as access time and modification time.
  struct utimbuf times = {seconds, seconds};
  utime(path_of(relative).c_str(), &times);
}

std::vector<std::string> EngineTest::log_messages() {
  // Returns a copy made under the lock, so the caller can walk through it while the engine keeps
  // adding messages.
  std::lock_guard<std::mutex> lock(log_lock_);
  return logs_;
}

bool EngineTest::logged(const std::string &fragment, int wait_ms) {
  // Messages arrive from other threads, so the list is searched every 5 ms until the time is up.
  // It is searched at least once, even with a wait of zero, and the steady clock keeps the limit
  // from shifting with the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    for (const std::string &m : log_messages())
      if (m.find(fragment) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One entry for each request the callback saw, in the order of arrival there, with "-" for a
// request without a user.
std::vector<std::string> EngineTest::users() {
  std::lock_guard<std::mutex> lock(log_lock_);
  return users_;
}
