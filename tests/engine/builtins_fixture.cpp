/*
 * Talks to a real engine over loopback sockets and gathers what it answers and logs. A test calls
 * start(), then request(), which builds the text, passes it through send_raw() and splits the
 * result with parse_reply(). The engine calls on_event() with the fixture as its callback data,
 * and the lists filled there are shared with the test under log_lock_. The free functions handle
 * digest credentials, files, shell commands and the search for zombies.
 */
#include "builtins_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace builtins {

std::string Reply::header(const std::string &name) const {
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // status line
  while (std::getline(lines, line)) {
    // getline cuts at the line feed only, so a "\r\n" line still ends in "\r"; bare line-feed
    // lines pass unchanged.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') v++;
    return line.substr(v);
  }
  return "";
}

std::string md5(const std::string &text) {
  // Room for 32 hex digits and the terminating zero.
  char buf[33];
  mg_md5(buf, text.c_str(), (char *)nullptr);
  return buf;
}

// The nonce is fixed at construction, as seconds in decimal, so two objects made within one second
// share it.
Digest::Digest() : nonce(std::to_string((unsigned long)time(nullptr))) {}

// Delegates first so that the nonce is set. Both values enter the hash, so they must equal the
// method and target of the request, query included.
Digest::Digest(const std::string &m, const std::string &u) : Digest() {
  method = m;
  uri = u;
}

// Digest response with qop: with the defaults, ha1 hashes "admin:site:secret" and ha2 hashes
// "GET:/". Fields are read at each call, so a field changed later needs a new response.
std::string Digest::response() const {
  std::string ha1 = md5(user + ":" + realm + ":" + password);
  std::string ha2 = md5(method + ":" + uri);
  return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// resp goes in as given, which lets a test send a wrong one.
std::string Digest::header(const std::string &resp) const {
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm +
         "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=" + qop + ", nc=" + nc +
         ", cnonce=\"" + cnonce + "\", response=\"" + resp + "\"\r\n";
}

Reply parse_reply(const std::string &raw) {
  Reply r;
  r.raw = raw;
  std::string rest = raw;
  // An interim "100 Continue" reply comes before the real one.
  while (rest.compare(0, 12, "HTTP/1.1 100") == 0) {
    size_t end = rest.find("\r\n\r\n");
    // An interim reply that never ends stays in rest and is parsed as the reply itself, with
    // status 100.
    if (end == std::string::npos) break;
    rest = rest.substr(end + 4);
  }
  // Without an empty line, everything counts as head and the body stays empty.
  size_t end = rest.find("\r\n\r\n");
  r.head = rest.substr(0, end);
  r.body = end == std::string::npos ? "" : rest.substr(end + 4);
  // The minor version is matched but not stored, so success counts 1. An empty reply gives status
  // 0.
  if (sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status) != 1) r.status = 0;
  return r;
}

std::string send_raw(int port, const std::string &request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // Limits each single wait in recv. When it expires, recv fails with an error other than EINTR,
  // and the loop below ends with what has arrived.
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error instead of a SIGPIPE that would end the test process; a reply
      // already sent can still be read.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += (size_t)n;
    }
    shutdown(fd, SHUT_WR);  // the server sees the end of what the client sends
    char buf[4096];
    ssize_t n;
    // A child that ends (a CGI program, a command) may interrupt the wait.
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out.append(buf, (size_t)n);
  }
  close(fd);
  return out;
}

std::string run_command(const std::string &cmd, int *status) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A command ended by a signal gives -1, just as a failed popen does.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Reads to the end of the stream without asking for a size, which also suits /proc files. A file
// that cannot be opened gives "".
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &data, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  // Sets the exact mode: creation alone is subject to the umask, and an existing file would keep
  // its old mode.
  chmod(path.c_str(), (mode_t)mode);
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::vector<std::string> zombie_children() {
  std::vector<std::string> found;
  DIR *d = opendir("/proc");
  if (d == nullptr) return found;
  const long self = (long)getpid();
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...; comm may hold blanks, so parse after ")".
    size_t close_paren = stat.rfind(')');
    // A process may end between readdir and the read; its text is then empty and it is skipped.
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && state == 'Z')
      found.push_back(std::string(e->d_name) + " " +
                      stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1));
  }
  closedir(d);
  return found;
}

void BuiltinsTest::SetUp() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char base[] = "/tmp/net_client_builtins.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  tmp_ = base;
  root_ = tmp_ + "/root";
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
}

void BuiltinsTest::TearDown() {
  stop();
  // tmp_ is empty when SetUp failed before making the directory, and then nothing is removed.
  if (!tmp_.empty()) run_command("rm -rf " + shell_quote(tmp_));
}

void *BuiltinsTest::on_event(mg_event event, mg_connection *, mg_request_info *ri) {
  if (ri == nullptr || ri->callback_data == nullptr) return nullptr;
  BuiltinsTest *self = static_cast<BuiltinsTest *>(ri->callback_data);
  // Engine threads append here while the test thread may be reading the same lists.
  std::lock_guard<std::mutex> guard(self->log_lock_);
  if (event == EVENT_NEW_REQUEST) {
    self->users_.push_back(ri->remote_user != nullptr ? ri->remote_user : "-");
    return nullptr;  // the engine serves the request
  }
  if (event != EVENT_LOG) return nullptr;
  self->logs_.push_back(ri->log_message != nullptr ? ri->log_message : "");
  return self;
}

void BuiltinsTest::start(const Options &extra) {
  Options opts = {{"listening_ports", "127.0.0.1:0"},
                  {"document_root", root_},
                  {"num_threads", "4"}};
  opts.insert(opts.end(), extra.begin(), extra.end());
  // Holds name, value, name, value and a closing null. The pointers refer to strings in opts,
  // which must stay unchanged until mg_start returns.
  std::vector<const char *> list;
  for (const auto &o : opts) {
    list.push_back(o.first.c_str());
    list.push_back(o.second.c_str());
  }
  list.push_back(nullptr);
  ctx_ = mg_start(on_event, this, list.data());
  ASSERT_NE(ctx_, nullptr);
  // Port 0 let the system choose, so the real port is known only after the start.
  port_ = mg_get_dynamic_client_port(ctx_);
  ASSERT_GT(port_, 0);
}

void BuiltinsTest::stop() {
  if (ctx_ != nullptr) mg_stop(ctx_);
  // Cleared so that the call from TearDown does nothing after a test has stopped the engine
  // itself.
  ctx_ = nullptr;
}

Reply BuiltinsTest::request(const std::string &method, const std::string &target,
                            const std::string &headers, const std::string &body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  // A body of "abc" adds "Content-Length: 3". An empty body adds no length, and a caller's own
  // header, spelled exactly so, is kept.
  if (!body.empty() && headers.find("Content-Length") == std::string::npos)
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parse_reply(send_raw(port_, req));
}

std::string BuiltinsTest::url(const std::string &target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<std::string> BuiltinsTest::logs() {
  std::lock_guard<std::mutex> guard(log_lock_);
  return logs_;
}

std::vector<std::string> BuiltinsTest::users() {
  std::lock_guard<std::mutex> guard(log_lock_);
  return users_;
}

bool BuiltinsTest::logged(const std::string &text) {
  // Searches the copy that logs() returns. Holding log_lock_ here would deadlock, since logs()
  // takes it and the mutex is not recursive.
  for (const std::string &line : logs())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace builtins
