/* ws_load: WebSocket echo load on loopback, for bench/websocket_bench.sh.
 *
 *   ws_load PORT [--path /] [--connections 1] [--window 1] [--size 32]
 *           [--seconds 3] [--warmup 0.5] [--threads N] [--binary]
 *           [--count 50000000]
 *
 * Opens CONNECTIONS WebSockets to 127.0.0.1:PORT, then keeps WINDOW messages
 * of SIZE bytes (text, or binary with --binary) in flight on each: a new one
 * goes out as each echo comes back, and each echo is checked against what
 * was sent. Counts the echoes that arrive in the SECONDS after WARMUP and
 * prints one line:
 *
 *   messages=N seconds=S rate=R p50_us=A p99_us=B client_cpu=C
 *
 * (C: the client's CPU time over the measured time, in cores, to show it was
 * not the bottleneck). Frames are written and read by libwslay's frame layer
 * over non-blocking sockets, in THREADS epoll loops (default: one per 25
 * connections, at most 4), each with its share of the connections.
 * Bounded: it stops after WARMUP + SECONDS, or after COUNT echoes, and then
 * gives the server a second to answer the close handshakes; it stops at
 * once, with status 1, on a fault: a refused handshake, a wrong echo, a
 * connection that ends, or no echo at all for 2 s.
 */
#include <wslay/wslay.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int64_t STALL_NS = 2000000000;
const int64_t CLOSE_WAIT_NS = 1000000000;
const int HANDSHAKE_TIMEOUT_MS = 5000;
const size_t HISTOGRAM_US = 100000; /* round trips of 100 ms and more share the last slot */

struct Options {
  int port = 0;
  std::string path = "/";
  int connections = 1;
  int window = 1;
  size_t size = 32;
  double seconds = 3;
  double warmup = 0.5;
  int threads = 0;
  bool binary = false;
  long long count = 50000000;
};

struct Loop;

/* One WebSocket. Its sends of the window are kept in order of sending in
 * sent_at (a ring of window slots): the server echoes in order. */
struct Conn {
  int fd = -1;
  Loop *loop = nullptr;
  wslay_frame_context_ptr frames = nullptr;
  std::string early; /* bytes that came with the handshake's reply */
  std::string out;   /* frames not yet taken by the socket */
  size_t out_sent = 0;
  bool want_out = false; /* EPOLLOUT is armed */
  bool ended = false;    /* the server ended the connection */
  bool closing = false;  /* our close frame is out */
  /* The frame being read: its bytes still to come, and the message's. */
  uint64_t frame_left = 0;
  bool in_frame = false;
  uint8_t frame_opcode = 0;
  uint8_t message_opcode = 0;
  size_t message_got = 0;
  bool message_ok = true;
  std::vector<int64_t> sent_at;
  size_t oldest = 0, in_flight = 0;
  uint32_t mask_seed = 0;
};

/* One thread's share: its epoll set, connections and counts. */
struct Loop {
  const Options *options = nullptr;
  const std::string *payload = nullptr;
  int epoll = -1;
  std::vector<Conn *> conns;
  int64_t measure_from = 0, measure_until = 0;
  long long limit = 0; /* echoes this loop may count */
  long long counted = 0;
  int64_t last_echo = 0; /* for the stall check */
  int64_t stopped = 0;   /* when the loop stopped sending */
  std::vector<uint32_t> histogram;
  std::string fault;
};

std::atomic<bool> g_stop{false};

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void fail(Loop *loop, const char *format, ...) {
  if (!loop->fault.empty()) return;
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  loop->fault = text;
  g_stop = true;
}

/* ---------------------------------------------------------------- handshake */

std::string base64(const unsigned char *data, size_t len) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16;
    if (i + 1 < len) v |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < len) v |= data[i + 2];
    text += digits[(v >> 18) & 63];
    text += digits[(v >> 12) & 63];
    text += i + 1 < len ? digits[(v >> 6) & 63] : '=';
    text += i + 2 < len ? digits[v & 63] : '=';
  }
  return text;
}

/* The Sec-WebSocket-Accept that answers key (RFC 6455 §4.2.2). */
std::string accept_for(const std::string &key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

/* The value of header name in head (names compared without case), or "". */
std::string header_value(const std::string &head, const char *name) {
  size_t at = 0, name_len = strlen(name);
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, name, name_len) == 0 && head[at + name_len] == ':') {
      size_t from = head.find_first_not_of(" \t", at + name_len + 1);
      size_t to = head.find("\r\n", at);
      return from < to ? head.substr(from, to - from) : "";
    }
  }
  return "";
}

/* Connects and upgrades; on success the socket is non-blocking. Gives the
 * descriptor, or -1 with why. */
int open_websocket(const Options &o, uint32_t seed, std::string *early, std::string *why) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *why = std::string("socket: ") + strerror(errno), -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)o.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
    *why = std::string("connect: ") + strerror(errno);
    close(fd);
    return -1;
  }
  unsigned char nonce[16];
  if (getentropy(nonce, sizeof nonce) != 0) memcpy(nonce, &seed, sizeof seed);
  std::string key = base64(nonce, sizeof nonce);
  std::string request =
      "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  size_t end = std::string::npos;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
    *why = "handshake: the request was not taken";
  } else {
    while (end == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      char buf[4096];
      ssize_t n = poll(&p, 1, HANDSHAKE_TIMEOUT_MS) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
      if (n <= 0) break;
      head.append(buf, (size_t)n);
      end = head.find("\r\n\r\n");
    }
    if (end == std::string::npos)
      *why = "handshake: no whole reply";
    else if (head.compare(0, 13, "HTTP/1.1 101 ") != 0)
      *why = "handshake refused: " + head.substr(0, head.find("\r\n"));
    else if (header_value(head, "Sec-WebSocket-Accept") != accept_for(key))
      *why = "handshake: wrong Sec-WebSocket-Accept";
    else {
      *early = head.substr(end + 4);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
  }
  close(fd);
  return -1;
}

/* ------------------------------------------------------------------ frames */

/* wslay's frame layer writes into the connection's output, which flush
 * hands to the socket: one send for all the frames of a turn. */
ssize_t on_send(const uint8_t *data, size_t len, int, void *user) {
  static_cast<Conn *>(user)->out.append((const char *)data, len);
  return (ssize_t)len;
}

/* Reads the socket for wslay; "no bytes" is -1 for it either way, so an end
 * is kept in the record. */
ssize_t on_recv(uint8_t *buf, size_t len, int, void *user) {
  Conn *c = static_cast<Conn *>(user);
  if (!c->early.empty()) {
    size_t n = std::min(len, c->early.size());
    memcpy(buf, c->early.data(), n);
    c->early.erase(0, n);
    return (ssize_t)n;
  }
  ssize_t n = recv(c->fd, buf, len, 0);
  if (n > 0) return n;
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) c->ended = true;
  return -1;
}

int on_genmask(uint8_t *buf, size_t len, void *user) {
  Conn *c = static_cast<Conn *>(user);
  for (size_t i = 0; i < len; i++) {
    c->mask_seed ^= c->mask_seed << 13;
    c->mask_seed ^= c->mask_seed >> 17;
    c->mask_seed ^= c->mask_seed << 5;
    buf[i] = (uint8_t)c->mask_seed;
  }
  return 0;
}

const wslay_frame_callbacks CALLBACKS = {on_send, on_recv, on_genmask};

void queue_frame(Conn *c, uint8_t opcode, const uint8_t *data, size_t len) {
  wslay_frame_iocb frame{};
  frame.fin = 1;
  frame.opcode = opcode;
  frame.mask = 1;
  frame.payload_length = len;
  size_t done = 0;
  do {
    frame.data = data + done;
    frame.data_length = len - done;
    ssize_t n = wslay_frame_send(c->frames, &frame);
    if (n < 0) return fail(c->loop, "wslay_frame_send: %zd", n);
    done += (size_t)n;
  } while (done < len);
}

void arm(Conn *c, bool want_out) {
  if (c->want_out == want_out) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (want_out ? (uint32_t)EPOLLOUT : 0u);
  ev.data.ptr = c;
  epoll_ctl(c->loop->epoll, EPOLL_CTL_MOD, c->fd, &ev);
  c->want_out = want_out;
}

void flush(Conn *c) {
  while (c->out_sent < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) break;
      if (errno == EINTR) continue;
      c->ended = true;
      return;
    }
    c->out_sent += (size_t)n;
  }
  if (c->out_sent == c->out.size()) c->out.clear(), c->out_sent = 0;
  arm(c, !c->out.empty());
}

void send_message(Conn *c, int64_t now) {
  const std::string &p = *c->loop->payload;
  queue_frame(c, c->loop->options->binary ? WSLAY_BINARY_FRAME : WSLAY_TEXT_FRAME,
              (const uint8_t *)p.data(), p.size());
  c->sent_at[(c->oldest + c->in_flight) % c->sent_at.size()] = now;
  c->in_flight++;
}

/* An echo came back whole: counted when it came in the measured time, and
 * the next message goes out in its place. */
void on_echo(Conn *c, int64_t now) {
  Loop *l = c->loop;
  if (!c->message_ok || c->message_got != l->payload->size() ||
      c->message_opcode != (l->options->binary ? WSLAY_BINARY_FRAME : WSLAY_TEXT_FRAME))
    return fail(l, "an echo differs from its message (%zu bytes, opcode %d)", c->message_got,
                c->message_opcode);
  if (c->in_flight == 0) return fail(l, "an echo of no message");
  l->last_echo = now;
  int64_t sent = c->sent_at[c->oldest];
  c->oldest = (c->oldest + 1) % c->sent_at.size();
  c->in_flight--;
  if (now >= l->measure_from && now < l->measure_until && l->counted < l->limit) {
    l->counted++;
    size_t us = (size_t)((now - sent) / 1000);
    l->histogram[std::min(us, HISTOGRAM_US - 1)]++;
  }
  if (!c->closing && now < l->measure_until && l->counted < l->limit) send_message(c, now);
}

void on_control(Conn *c, const wslay_frame_iocb &frame) {
  if (frame.opcode == WSLAY_PING) {
    /* Control frames are at most 125 bytes: wslay gives them whole. */
    queue_frame(c, WSLAY_PONG, frame.data, frame.data_length);
  } else if (frame.opcode == WSLAY_CONNECTION_CLOSE) {
    if (!c->closing) return fail(c->loop, "the server closed a WebSocket");
    c->ended = true;
  }
}

/* Reads every frame the socket has. */
void read_frames(Conn *c) {
  const std::string &p = *c->loop->payload;
  for (;;) {
    wslay_frame_iocb frame{};
    ssize_t n = wslay_frame_recv(c->frames, &frame);
    if (n == WSLAY_ERR_WANT_READ) break;
    if (n < 0) return fail(c->loop, "wslay_frame_recv: %zd (a fault in the server's frames)", n);
    if (!c->in_frame) {
      c->in_frame = true;
      c->frame_left = frame.payload_length;
      c->frame_opcode = frame.opcode;
      if (frame.opcode != WSLAY_CONTINUATION_FRAME && !wslay_is_ctrl_frame(frame.opcode)) {
        c->message_opcode = frame.opcode;
        c->message_got = 0;
        c->message_ok = true;
      }
    }
    c->frame_left -= frame.data_length;
    if (!wslay_is_ctrl_frame(c->frame_opcode)) {
      size_t at = c->message_got;
      c->message_got += frame.data_length;
      if (c->message_got > p.size() || memcmp(p.data() + at, frame.data, frame.data_length) != 0)
        c->message_ok = false;
    }
    if (c->frame_left > 0) continue;
    c->in_frame = false;
    if (wslay_is_ctrl_frame(c->frame_opcode))
      on_control(c, frame);
    else if (frame.fin)
      on_echo(c, now_ns());
  }
}

void start_close(Conn *c) {
  static const uint8_t normal[2] = {1000 >> 8, 1000 & 0xff};
  c->closing = true;
  queue_frame(c, WSLAY_CONNECTION_CLOSE, normal, sizeof normal);
  flush(c);
}

/* --------------------------------------------------------------- the loops */

void run_loop(Loop *l) {
  int64_t start = now_ns();
  l->last_echo = start;
  for (Conn *c : l->conns)
    for (int i = 0; i < l->options->window; i++) send_message(c, start);
  for (Conn *c : l->conns) flush(c);
  bool closing = false;
  int64_t close_until = 0;
  size_t open = l->conns.size();
  std::vector<epoll_event> events(64);
  while (open > 0 && l->fault.empty()) {
    int64_t now = now_ns();
    if (!closing && (now >= l->measure_until || l->counted >= l->limit || g_stop)) {
      closing = true;
      l->stopped = now;
      close_until = now + CLOSE_WAIT_NS;
      for (Conn *c : l->conns) start_close(c);
    }
    if (closing && now >= close_until) break;
    if (!closing && now - l->last_echo > STALL_NS) return fail(l, "no echo for 2 s");
    int wait_ms = (int)(((closing ? close_until : l->measure_until) - now) / 1000000) + 1;
    int n = epoll_wait(l->epoll, events.data(), (int)events.size(), std::min(wait_ms, 100));
    for (int i = 0; i < n; i++) {
      Conn *c = static_cast<Conn *>(events[i].data.ptr);
      if (c->fd < 0) continue;
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_frames(c);
      if (!c->out.empty() && !c->ended) flush(c);
      if (c->ended) {
        if (!c->closing) return fail(l, "the server ended a WebSocket");
        close(c->fd);
        c->fd = -1;
        open--;
      }
    }
  }
}

void usage() {
  fprintf(stderr,
          "usage: ws_load PORT [--path P] [--connections N] [--window W] [--size B]\n"
          "               [--seconds S] [--warmup S] [--threads T] [--binary] [--count N]\n");
  exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  if (argc < 2) usage();
  o.port = atoi(argv[1]);
  for (int i = 2; i < argc; i++) {
    std::string name = argv[i];
    if (name == "--binary") {
      o.binary = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char *value = argv[++i];
    if (name == "--path")
      o.path = value;
    else if (name == "--connections")
      o.connections = atoi(value);
    else if (name == "--window")
      o.window = atoi(value);
    else if (name == "--size")
      o.size = (size_t)atol(value);
    else if (name == "--seconds")
      o.seconds = atof(value);
    else if (name == "--warmup")
      o.warmup = atof(value);
    else if (name == "--threads")
      o.threads = atoi(value);
    else if (name == "--count")
      o.count = atoll(value);
    else
      usage();
  }
  if (o.port <= 0 || o.connections <= 0 || o.window <= 0 || o.seconds <= 0 || o.count <= 0) usage();
  if (o.threads <= 0) o.threads = std::min(4, (o.connections + 24) / 25);
  o.threads = std::min(o.threads, o.connections);
  return o;
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* The round trip below which share of the counted ones fall, in us. */
size_t percentile(const std::vector<uint32_t> &histogram, long long total, double share) {
  long long seen = 0;
  for (size_t us = 0; us < histogram.size(); us++) {
    seen += histogram[us];
    if (seen >= (long long)(share * (double)total)) return us;
  }
  return histogram.size();
}

} // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  std::string payload;
  for (size_t i = 0; i < o.size; i++) payload += (char)('a' + i % 26);

  std::vector<Loop> loops((size_t)o.threads);
  std::vector<Conn> conns((size_t)o.connections);
  for (int i = 0; i < o.connections; i++) {
    Conn &c = conns[(size_t)i];
    Loop &l = loops[(size_t)i % loops.size()];
    std::string why;
    c.fd = open_websocket(o, (uint32_t)i + 1, &c.early, &why);
    if (c.fd < 0) {
      fprintf(stderr, "ws_load: WebSocket %d: %s\n", i, why.c_str());
      return 1;
    }
    c.loop = &l;
    c.mask_seed = 2463534242u + (uint32_t)i;
    c.sent_at.resize((size_t)o.window);
    wslay_frame_context_init(&c.frames, &CALLBACKS, &c);
    l.conns.push_back(&c);
  }

  int64_t start = now_ns();
  int64_t from = start + (int64_t)(o.warmup * 1e9), until = from + (int64_t)(o.seconds * 1e9);
  for (Loop &l : loops) {
    l.options = &o;
    l.payload = &payload;
    l.epoll = epoll_create1(EPOLL_CLOEXEC);
    l.measure_from = from;
    l.measure_until = until;
    l.limit = o.count / o.threads;
    l.histogram.assign(HISTOGRAM_US, 0);
    for (Conn *c : l.conns) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(l.epoll, EPOLL_CTL_ADD, c->fd, &ev);
    }
  }
  double cpu_before = 0;
  std::thread timer([&] {
    /* The client's CPU time counts from the measured time's start. */
    int64_t wait = from - now_ns();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    cpu_before = cpu_seconds();
  });
  std::vector<std::thread> threads;
  for (Loop &l : loops) threads.emplace_back(run_loop, &l);
  for (std::thread &t : threads) t.join();
  timer.join();
  double cpu = cpu_seconds() - cpu_before;

  long long messages = 0;
  std::vector<uint32_t> histogram(HISTOGRAM_US, 0);
  int status = 0;
  int64_t stopped = from;
  for (Loop &l : loops) {
    stopped = std::max(stopped, l.stopped);
    if (!l.fault.empty()) fprintf(stderr, "ws_load: %s\n", l.fault.c_str()), status = 1;
    messages += l.counted;
    for (size_t i = 0; i < HISTOGRAM_US; i++) histogram[i] += l.histogram[i];
    close(l.epoll);
  }
  for (Conn &c : conns) {
    if (c.fd >= 0) close(c.fd);
    wslay_frame_context_free(c.frames);
  }
  if (status != 0) return status;
  /* Stopped by the count: the measured time is what it took. */
  double seconds = std::min(o.seconds, (double)(stopped - from) / 1e9);
  printf("messages=%lld seconds=%.2f rate=%.0f p50_us=%zu p99_us=%zu client_cpu=%.2f\n", messages,
         seconds, (double)messages / seconds, percentile(histogram, messages, 0.5),
         percentile(histogram, messages, 0.99), cpu / seconds);
  return 0;
}
