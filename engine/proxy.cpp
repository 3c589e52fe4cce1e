/*
 * proxy.cpp: the forward proxy of "p" ports and the engine's outbound
 * connections. A request for an absolute target is sent on to its host and
 * the reply copied back until the host closes; CONNECT opens a plain tunnel
 * that relays bytes both ways until either side closes.
 */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal.h"

enum { RELAY_BUFFER_SIZE = 16384 };

static int scan_host_port(const char *t, char host[HOST_SIZE], int *port);
static void copy_reply(struct mg_connection *conn, struct mg_connection *peer);
static void open_tunnel(struct mg_connection *conn);
static void relay(struct mg_connection *conn, struct mg_connection *peer);
static int pass_on(struct mg_connection *from, struct mg_connection *to, char *buf);
static void drop_peer(struct mg_connection *conn);
static int connect_socket(struct mg_connection *conn, int sock, const struct sockaddr_in *sin);
static struct mg_connection *connect_outbound(struct mg_connection *conn, const char *host,
                                              int port, int use_ssl);

/*
 * target     = [ "http://" ] host-port path
 * host-port  = host ":" port      ; host: 1 to 1024 characters, none ":"
 *            | host               ; at most 1024 characters, port 80
 * path       = "/" *any
 * Gives the offset of the path in uri, or 0 when there is no host followed
 * by a path.
 */
int parse_proxy_target(const char *uri, char host[HOST_SIZE], int *port) {
  const char *t = strncmp(uri, "http://", 7) == 0 ? uri + 7 : uri;
  size_t host_port = strcspn(t, "/");
  if (t[host_port] != '/' || host_port == 0) return 0;
  std::string authority(t, host_port);
  if (!scan_host_port(authority.c_str(), host, port)) {
    if (host_port >= HOST_SIZE) return 0;
    memcpy(host, t, host_port);
    host[host_port] = '\0';
    *port = 80;
  }
  return static_cast<int>(t + host_port - uri);
}

/* tunnel-target = host ":" port, and nothing else */
int parse_tunnel_target(const char *uri, char host[HOST_SIZE], int *port) {
  return strchr(uri, '/') == nullptr && scan_host_port(uri, host, port);
}

/* host ":" port, the whole text: a host of 1 to 1024 characters without ":",
 * a decimal port from 1 to 65535. */
static int scan_host_port(const char *t, char host[HOST_SIZE], int *port) {
  const char *colon = strchr(t, ':');
  if (colon == nullptr || colon == t || colon - t >= HOST_SIZE) return 0;
  const char *digits = colon + 1;
  size_t n = strspn(digits, "0123456789");
  if (n == 0 || n > 5 || digits[n] != '\0') return 0;
  int value = atoi(digits);
  if (value < 1 || value > 65535) return 0;
  memcpy(host, t, static_cast<size_t>(colon - t));
  host[colon - t] = '\0';
  *port = value;
  return 1;
}

void serve_proxy_request(struct mg_connection *conn) {
  struct mg_request_info *ri = conn->request;
  /* Origin-form targets are not proxied; nothing is sent back. */
  if (ri->uri[0] == '/') return;
  if (strcmp(ri->request_method, "CONNECT") == 0) {
    open_tunnel(conn);
    return;
  }
  char host[HOST_SIZE];
  int port = 0;
  int offset = parse_proxy_target(ri->uri, host, &port);
  if (offset == 0) return;
  struct mg_connection *peer = connect_outbound(conn, host, port, 0);
  if (peer == nullptr) return; /* connect_outbound logged why */
  conn->proxy_peer = peer;
  /* Every announced body goes on, not only a POST's (which must announce
   * one: without a Content-Length it gets the 411 of the body forwarding). */
  int has_body = strcmp(ri->request_method, "POST") == 0 || conn->content_length > 0;
  if (send_request_head(conn, peer, ri->uri + offset) &&
      (!has_body || forward_request_body(conn, peer))) {
    copy_reply(conn, peer);
  }
  drop_peer(conn);
  /* The reply copied may be delimited by the target's close alone. */
  conn->must_close = 1;
}

/* The request line with the new path, then the client's headers as they
 * came: nothing is added, removed or rewritten. */
int send_request_head(struct mg_connection *conn, struct mg_connection *peer, const char *path) {
  const struct mg_request_info *ri = conn->request;
  std::string head;
  head.reserve(static_cast<size_t>(conn->request_length) + 64);
  head.append(ri->request_method)
      .append(" ")
      .append(path)
      .append(" HTTP/")
      .append(ri->http_version);
  head.append("\r\n");
  for (int i = 0; i < ri->header_count; i++) {
    head.append(ri->headers[i].name).append(": ").append(ri->headers[i].value).append("\r\n");
  }
  head.append("\r\n");
  return raw_write(peer, head.data(), static_cast<int64_t>(head.size())) ==
         static_cast<int64_t>(head.size());
}

/* Waits until fd has bytes (1), or the client went away, the target stayed
 * silent for io_timeout_ms or the engine is stopping (0). The client is
 * watched for a hang-up only: a client that closes its side has given up on
 * the reply, and a target that keeps its connection open must not hold the
 * worker after that. */
static int wait_readable(struct mg_connection *conn, int fd) {
  int stalls = 0;
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {conn->client.handle, POLLRDHUP, 0}};
    int n = poll(fds, 2, IO_SLICE_MS);
    if (n < 0 && errno != EINTR) return 0;
    if (n == 0 && !io_wait_again(conn, &stalls, 0)) return 0;
    if (n <= 0) continue;
    if (fds[1].revents != 0) return 0;
    return 1;
  }
}

/* Copies what the target sends to the client until the target closes. */
static void copy_reply(struct mg_connection *conn, struct mg_connection *peer) {
  char buf[RELAY_BUFFER_SIZE];
  while (wait_readable(conn, peer->client.handle)) {
    int n = raw_read(peer, buf, sizeof buf);
    if (n <= 0) break;
    int64_t written = raw_write(conn, buf, n);
    if (written > 0) conn->bytes_sent += written;
    if (written < n) break;
  }
}

static void open_tunnel(struct mg_connection *conn) {
  char host[HOST_SIZE];
  int port = 0;
  if (!parse_tunnel_target(conn->request->uri, host, &port)) {
    send_status_reply(conn, 400, "Bad Request", "CONNECT needs a host:port target");
    return;
  }
  struct mg_connection *peer = connect_outbound(conn, host, port, 0);
  if (peer == nullptr) {
    send_status_reply(conn, 502, "Bad Gateway", "Cannot connect to %s:%d", host, port);
    return;
  }
  conn->proxy_peer = peer;
  /* The head names no length: the client's byte stream belongs to the
   * tunnel from here on, and no request follows it. */
  struct reply_head head;
  reply_start(&head, conn, 200, "Connection established");
  /* The relay writes to the client as it reads from the target: nothing
   * may wait in the connection's output behind the head. */
  if (reply_send(&head, nullptr) && flush_output(conn)) {
    conn->buffered = 0;
    relay(conn, peer);
  }
  drop_peer(conn);
}

/* Relays bytes both ways until either side closes, neither sends for
 * io_timeout_ms, or the engine stops. Bytes the client sent right behind the
 * CONNECT head go first. */
static void relay(struct mg_connection *conn, struct mg_connection *peer) {
  int early = conn->data_length - conn->request_length;
  if (early > 0) {
    if (raw_write(peer, conn->buffer + conn->request_length, early) != early) return;
    conn->data_length = conn->request_length;
  }
  char *buf = static_cast<char *>(malloc(RELAY_BUFFER_SIZE));
  if (buf == nullptr) return;
  int stalls = 0;
  for (;;) {
    struct pollfd fds[2] = {{conn->client.handle, POLLIN, 0}, {peer->client.handle, POLLIN, 0}};
    int n = poll(fds, 2, IO_SLICE_MS);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && !io_wait_again(conn, &stalls, 0)) break;
    if (n <= 0) continue;
    stalls = 0;
    if (fds[0].revents != 0 && !pass_on(conn, peer, buf)) break;
    if (fds[1].revents != 0 && !pass_on(peer, conn, buf)) break;
  }
  free(buf);
}

/* One read from `from`, written whole to `to`; 0 when either side is done. */
static int pass_on(struct mg_connection *from, struct mg_connection *to, char *buf) {
  int n = raw_read(from, buf, RELAY_BUFFER_SIZE);
  return n > 0 && raw_write(to, buf, n) == n;
}

static void drop_peer(struct mg_connection *conn) {
  struct mg_connection *peer = conn->proxy_peer;
  conn->proxy_peer = nullptr;
  end_connection(peer);
  conn_free(peer);
}

/* A target that does not answer would hold a blocking connect for every SYN
 * retry (about two minutes). The socket is non-blocking: the wait goes on
 * only while the engine runs and io_timeout_ms has not passed. Gives 0 once
 * connected, else the error. */
static int connect_socket(struct mg_connection *conn, int sock, const struct sockaddr_in *sin) {
  if (connect(sock, reinterpret_cast<const struct sockaddr *>(sin), sizeof *sin) == 0) return 0;
  int error = errno;
  if (error != EINPROGRESS && error != EINTR) return error;
  int stalls = 0;
  for (;;) {
    struct pollfd fd = {sock, POLLOUT, 0};
    int n = poll(&fd, 1, IO_SLICE_MS);
    if (n < 0 && errno != EINTR) return errno;
    if (n == 0 && !io_wait_again(conn, &stalls, 1)) return ETIMEDOUT;
    if (n <= 0) continue;
    socklen_t length = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

/* The engine's outbound connection to host:port (with the client handshake
 * when use_ssl), its messages logged through conn; null on failure. Its
 * messages carry the step name "mg_connect", which the engine's logs have
 * always used for outbound connections. */
static struct mg_connection *connect_outbound(struct mg_connection *conn, const char *host,
                                              int port, int use_ssl) {
  if (use_ssl && conn->context->ssl_context == nullptr) {
    log_engine_error(conn, "%s: SSL is not initialized", "mg_connect");
    return nullptr;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    log_engine_error(conn, "%s: gethostbyname(%s): %s", "mg_connect", host,
                     rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    return nullptr;
  }
  struct sockaddr_in sin;
  memcpy(&sin, found->ai_addr, sizeof sin);
  freeaddrinfo(found);
  sin.sin_port = htons(static_cast<uint16_t>(port));

  /* Non-blocking like accepted sockets: its waits notice a stop and the
   * I/O deadline. */
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    log_engine_error(conn, "%s: socket: %s", "mg_connect", strerror(errno));
    return nullptr;
  }
  int error = connect_socket(conn, sock, &sin);
  if (error != 0) {
    log_engine_error(conn, "%s: connect(%s:%d): %s", "mg_connect", host, port, strerror(error));
    close(sock);
    return nullptr;
  }
  struct mg_connection *peer = conn_alloc(0, 0);
  if (peer == nullptr) {
    log_engine_error(conn, "%s: calloc: %s", "mg_connect", strerror(errno));
    close(sock);
    return nullptr;
  }
  peer->client.handle = sock;
  peer->client.remote_address.length = sizeof sin;
  peer->client.remote_address.sin = sin;
  peer->client.ssl_port = use_ssl;
  peer->context = conn->context;
  /* A failed handshake is not reported here: reads and writes on the peer fail. */
  if (use_ssl) attach_ssl_client(peer, host);
  return peer;
}
