// tls_fixture.cpp: certificates, the answering engine and socket helpers.
#include "tls_fixture.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tls_test {

// A file that cannot be opened gives an empty string, not an error.
static std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream closes on return, so the file is complete for whoever
// reads it next.
static void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

static Certificates make_certificates() {
  Certificates c;
  char dir_template[] = "/tmp/tls_tests.XXXXXX";
  c.dir = mkdtemp(dir_template);
  std::string cert = c.dir + "/cert.pem", key = c.dir + "/key.pem";
  int status = 0;
  std::string out = run_command_with_errors(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
          shell_quote(key) + " -out " + shell_quote(cert),
      &status);
  if (status != 0) {
    fprintf(stderr, "openssl req failed: %s\n", out.c_str());
    abort();
  }
  c.server_pem = c.dir + "/server.pem";
  c.cert_only = cert;
  c.key_only = key;
  write_file(c.server_pem, read_file(cert) + read_file(key));
  c.docroot = c.dir + "/www";
  mkdir(c.docroot.c_str(), 0755);
  mkdir((c.docroot + "/files").c_str(), 0755);
  std::string big;
  for (unsigned i = 0; i < 3000000; i++) big += static_cast<char>((i * 7919u) >> 3);
  c.big_file = c.docroot + "/files/big.bin";
  write_file(c.big_file, big);
  return c;
}

// The folder goes when the test program ends.
struct CertificateFolder {
  Certificates files = make_certificates();
  ~CertificateFolder() { run_command_with_errors("rm -rf " + shell_quote(files.dir)); }
};

// The files are made on the first call and shared from then on. The reference, and c_str()
// pointers into it, stay valid until the program's static objects are destroyed.
const Certificates &certificates() {
  static const CertificateFolder folder;
  return folder.files;
}

// Asks the SSL server context, through the test's own handle on libssl,
// whether a certificate is loaded into it yet.
static int context_has_certificate(void *ssl_ctx) {
  typedef void *get0_certificate_fn(void *);
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the question goes
  // to the copy in use and not to a freshly loaded one. The function gives 1 or 0 for the answer
  // and -1 when it cannot ask.
  void *lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  auto get0 = reinterpret_cast<get0_certificate_fn *>(dlsym(lib, "SSL_CTX_get0_certificate"));
  int result = get0 == nullptr ? -1 : get0(ssl_ctx) != nullptr;
  dlclose(lib);
  return result;
}

// EVENT_SSL_INIT carries no callback data; mg_start runs on the test's thread,
// so the engine being started is kept here for it.
static thread_local Engine *starting_engine;

// Non-null tells the engine that the event is handled; null leaves it to the engine. Log events
// can arrive from several threads, so messages is changed only under the engine's lock.
static void *callback(mg_event event, mg_connection *conn, mg_request_info *info) {
  static char handled[] = "handled";
  if (event == EVENT_SSL_INIT) {
    // conn is the SSL server context here.
    if (starting_engine != nullptr) {
      // info is left alone in this branch, and conn is passed on only as an untyped pointer.
      starting_engine->certificate_at_ssl_init = context_has_certificate(conn);
      starting_engine->ssl_init_events++;
    }
    return nullptr;
  }
  if (event == EVENT_LOG) {
    Engine *engine = static_cast<Engine *>(info->callback_data);
    std::lock_guard<std::mutex> guard(engine->lock);
    engine->messages.push_back(info->log_message);
    return handled;
  }
  // Events not dealt with above also end here, so the code below sees new requests only.
  if (event != EVENT_NEW_REQUEST || strncmp(info->uri, "/files/", 7) == 0) return nullptr;
  std::string body;
  char buf[4096];
  for (int n; (n = mg_read(conn, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
  std::string text = "is_ssl=" + std::to_string(info->is_ssl) + " method=" + info->request_method +
                     " uri=" + info->uri + " body=" + body;
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n",
            static_cast<int>(text.size()));
  // The body may hold any bytes, zero included, so it goes out by length and not through a format.
  mg_write(conn, text.data(), text.size());
  return handled;
}

// argv borrows the strings in options, so those must outlive the mg_start call. The closing null
// marks the end of the pairs.
bool Engine::start(const std::vector<std::string> &options) {
  std::vector<const char *> argv;
  for (const std::string &o : options) argv.push_back(o.c_str());
  argv.push_back(nullptr);
  // Set before the call because the SSL event comes during mg_start, and cleared after it so that
  // no later event is credited to this engine.
  starting_engine = this;
  ctx = mg_start(callback, this, argv.data());
  starting_engine = nullptr;
  if (ctx != nullptr) port = mg_get_dynamic_client_port(ctx);
  return ctx != nullptr;
}

// Clearing ctx makes a second call harmless, as when a test stops the engine and the destructor
// does so again.
void Engine::stop() {
  if (ctx != nullptr) mg_stop(ctx);
  ctx = nullptr;
}

bool Engine::logged(const std::string &text) {
  std::lock_guard<std::mutex> guard(lock);
  for (const std::string &m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Takes the lock itself, and std::mutex is not recursive, so do not call this while holding it.
std::string Engine::all_messages() {
  std::lock_guard<std::mutex> guard(lock);
  std::string all;
  for (const std::string &m : messages) all += m + "\n";
  return all;
}

TargetServer::TargetServer(const std::string &reply, const std::string &address, int port)
    : reply_(reply) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  // getsockname supplies the real number when port 0 was asked for. On failure fd_ is -1, which
  // makes ok() false, and no thread starts.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the thread uses fd_ until it is joined, so the socket closes last. An idle
// thread sees the flag within about 50 ms, the poll time-out.
TargetServer::~TargetServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

// Reads one request: the head, then as many body bytes as Content-Length says.
static std::string read_request(int fd) {
  std::string got;
  char buf[4096];
  // npos means that the head is not complete yet; after that, want is the size of the whole
  // request.
  size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::string head = got.substr(0, end);
      for (char &ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      size_t cl = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:". With the head ending at 60 and a length of 5,
      // want is 60 + 4 + 5 = 69. The search runs on a lower-cased copy, so the recorded bytes stay
      // as received.
      want = end + 4 + (cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 17, nullptr, 10));
    }
  }
  return got;
}

void TargetServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) continue;
    timeval tv{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request = read_request(client);
    {
      // Recorded before the reply goes out, so a client that has its answer can count on finding
      // the request in the list.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    send_all(client, reply_);
    close(client);
  }
}

// Polls 1000 times at 10 ms. The result is the whole list, which may be longer than count, or
// shorter after the time-out.
std::vector<std::string> TargetServer::requests(size_t count) {
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (requests_.size() >= count) return requests_;
    }
    usleep(10000);
  }
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// Binding to port 0 reserves a free number, and closing the socket without ever listening leaves
// it refusing connections.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result where SIGPIPE would end the test program.
bool send_all(int fd, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A close, an error and a time-out all end the loop alike, and the caller gets what came before.
std::string read_until_close(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

std::string round_trip(int port, const std::string &request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "(connect failed)";
  send_all(fd, request);
  std::string reply = read_until_close(fd);
  close(fd);
  return reply;
}

std::string run_python_client(const std::string &py, int port) {
  return run_command_with_errors(python() + " -c " + shell_quote(py) + " " +
                                 shell_quote(certificates().cert_only) + " " +
                                 std::to_string(port));
}

} // namespace tls_test
