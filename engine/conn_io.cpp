/*
 * conn_io.cpp: moving bytes between a connection and the code that answers
 * it: the plain-socket and pipe transports, mg_read/mg_write/mg_printf,
 * request-body forwarding, closing, and detached connections.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <new>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

enum { FORWARD_CHUNK = 8192 };

thread_local struct mg_connection *serving_connection;

static int plain_read(struct mg_connection *conn, void *buf, int len);
static int plain_write(struct mg_connection *conn, const void *buf, int len, int more);
static int64_t plain_send_file(struct mg_connection *conn, int fd, int64_t offset, int64_t len);

/* ---- transport ---------------------------------------------------------- */

const struct conn_io plain_io = {plain_read, plain_write, plain_send_file, nullptr};

/* The worker's outbound proxy connection and its pipes wait as the worker
 * does. Nothing else here may touch the context: a detached connection
 * outlives it. */
int io_wait_again(const struct mg_connection *conn, int *stalls, int writing) {
  ++*stalls;
  int worker_owned = serving_connection != nullptr &&
                     (serving_connection == conn || serving_connection->proxy_peer == conn ||
                      conn->io == &pipe_io);
  if (worker_owned) {
    const struct mg_context *ctx = serving_connection->context;
    return ctx->stop_state.load() == 0 &&
           (ctx->io_timeout_ms <= 0 || *stalls * IO_SLICE_MS < ctx->io_timeout_ms);
  }
  if (!writing || *stalls < DETACHED_WRITE_STALL_MS / IO_SLICE_MS) return 1;
  /* The reply is cut short. A reset, not a FIN after the part that went out,
   * tells the peer so, and lets the kernel drop the unsent bytes at once
   * instead of holding them for a peer that does not read. */
  struct linger reset = {1, 0};
  setsockopt(conn->client.handle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return 0;
}

int wait_for_socket(const struct mg_connection *conn, short events, int *stalls) {
  for (;;) {
    struct pollfd fd = {conn->client.handle, events, 0};
    int n = poll(&fd, 1, IO_SLICE_MS);
    if (n > 0 || (n < 0 && errno != EINTR)) return 1; /* ready, or the call will tell why not */
    if (n == 0 && !io_wait_again(conn, stalls, (events & POLLOUT) != 0)) return 0;
  }
}

static int plain_read(struct mg_connection *conn, void *buf, int len) {
  int stalls = 0;
  for (;;) {
    ssize_t n = recv(conn->client.handle, buf, (size_t)len, 0);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_socket(conn, POLLIN, &stalls))
      continue;
    return -1;
  }
}

static int plain_write(struct mg_connection *conn, const void *buf, int len, int more) {
  int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  int stalls = 0;
  for (;;) {
    ssize_t n = send(conn->client.handle, buf, (size_t)len, flags);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_socket(conn, POLLOUT, &stalls))
      continue;
    return -1;
  }
}

static int64_t plain_send_file(struct mg_connection *conn, int fd, int64_t offset, int64_t len) {
  int64_t sent = 0;
  off_t position = (off_t)offset;
  int stalls = 0;
  while (sent < len) {
    int64_t rest = len - sent;
    ssize_t n =
        sendfile(conn->client.handle, fd, &position, (size_t)(rest < INT_MAX ? rest : INT_MAX));
    if (n > 0) {
      sent += n;
      stalls = 0;
    } else if (n == 0) {
      break; /* the file ended early */
    } else if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                  wait_for_socket(conn, POLLOUT, &stalls))) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

/* Pipes and files block: a call waits for its descriptor first, so that a
 * program that stops answering fails the worker's I/O deadline (files are
 * always ready). */
static int pipe_read(struct mg_connection *end, void *buf, int len) {
  int stalls = 0;
  if (!wait_for_socket(end, POLLIN, &stalls)) return -1;
  for (;;) {
    ssize_t n = read(end->client.handle, buf, (size_t)len);
    if (n >= 0 || errno != EINTR) return (int)n;
  }
}

/* A pipe that polls writable has room for PIPE_BUF bytes at least; a
 * longer write would block until the program reads on, past the deadline. */
static int pipe_write(struct mg_connection *end, const void *buf, int len, int more) {
  (void)more;
  int stalls = 0;
  if (!wait_for_socket(end, POLLOUT, &stalls)) return -1;
  if (len > PIPE_BUF) len = PIPE_BUF;
  for (;;) {
    ssize_t n = write(end->client.handle, buf, (size_t)len);
    if (n >= 0 || errno != EINTR) return (int)n;
  }
}

const struct conn_io pipe_io = {pipe_read, pipe_write, nullptr, nullptr};

void attach_pipe(struct mg_connection *end, int fd) {
  end->client.handle = fd;
  end->io = &pipe_io;
}

int raw_read(struct mg_connection *conn, void *buf, int len) {
  return conn->io->read(conn, buf, len);
}

int64_t raw_write(struct mg_connection *conn, const void *data, int64_t len) {
  const char *p = (const char *)data;
  int64_t written = 0;
  while (written < len) {
    int64_t rest = len - written;
    int n = conn->io->write(conn, p + written, rest < INT_MAX ? (int)rest : INT_MAX, 0);
    if (n <= 0) break;
    written += n;
  }
  return written;
}

/* ---- records ------------------------------------------------------------ */

struct mg_connection *conn_alloc(int buffer_size) {
  void *memory = calloc(1, sizeof(struct mg_connection));
  if (memory == nullptr) return nullptr;
  struct mg_connection *conn = new (memory) mg_connection();
  if (buffer_size > 0 && (conn->buffer = (char *)malloc((size_t)buffer_size)) == nullptr) {
    free(memory);
    return nullptr;
  }
  conn->buffer_size = buffer_size;
  conn->client.handle = -1;
  conn->io = &plain_io;
  return conn;
}

void conn_free(struct mg_connection *conn) {
  free(conn->buffer);
  free(conn->request.remote_user);
  conn->~mg_connection();
  free(conn);
}

/* ---- formatted output --------------------------------------------------- */

int format_bounded(struct mg_connection *conn, char *buf, size_t size, const char *fmt,
                   va_list ap) {
  if (size == 0) return 0;
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    log_engine_error(conn, "vsnprintf error");
    n = 0;
  } else if ((size_t)n >= size) {
    log_engine_error(conn, "truncating vsnprintf buffer: [%.*s]", (int)(size < 200 ? size : 200),
                     buf);
    n = (int)size - 1;
  }
  buf[n] = '\0';
  return n;
}

int format_text(struct mg_connection *conn, char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_bounded(conn, buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int mg_write(struct mg_connection *conn, const void *buf, size_t len) {
  return (int)raw_write(conn, buf, (int64_t)len);
}

int mg_printf(struct mg_connection *conn, const char *fmt, ...) {
  char buf[FORMAT_BUFFER_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = format_bounded(conn, buf, sizeof buf, fmt, ap);
  va_end(ap);
  return mg_write(conn, buf, (size_t)n);
}

/* ---- reading the body --------------------------------------------------- */

int mg_read(struct mg_connection *conn, void *buf, size_t len) {
  if (conn->content_read >= conn->content_length) return 0;
  int64_t want = conn->content_length - conn->content_read;
  if ((uint64_t)want > len) want = (int64_t)len;
  if (want > INT_MAX) want = INT_MAX;
  char *dst = (char *)buf;
  int64_t total = 0;
  int64_t buffered = conn->data_length - conn->request_length;
  if (conn->content_read < buffered) {
    int64_t n = buffered - conn->content_read;
    if (n > want) n = want;
    memcpy(dst, conn->buffer + conn->request_length + conn->content_read, (size_t)n);
    conn->content_read += n;
    total += n;
  }
  while (total < want) {
    int n = conn->io->read(conn, dst + total, (int)(want - total));
    if (n <= 0) break;
    conn->content_read += n;
    total += n;
  }
  return (int)total;
}

int begin_request_body(struct mg_connection *conn) {
  const char *expect = find_header(&conn->request, "Expect");
  if (conn->content_length == -1) {
    send_status_reply(conn, 411, "Length Required", "%s", "");
    return 0;
  }
  if (expect != nullptr && strcasecmp(expect, "100-continue") != 0) {
    send_status_reply(conn, 417, "Expectation Failed", "%s", "");
    return 0;
  }
  if (expect != nullptr) {
    struct reply_head head;
    reply_start(&head, conn, 100, "Continue");
    reply_send(&head, nullptr);
  }
  return 1;
}

int forward_request_body(struct mg_connection *conn, struct mg_connection *dest) {
  if (!begin_request_body(conn)) return 0;

  int64_t buffered = conn->data_length - conn->request_length;
  if (buffered > conn->content_length) buffered = conn->content_length;
  if (buffered > conn->content_read) {
    int64_t n = buffered - conn->content_read;
    raw_write(dest, conn->buffer + conn->request_length + conn->content_read, n);
    conn->content_read += n;
  }
  char chunk[FORWARD_CHUNK];
  while (conn->content_read < conn->content_length) {
    int64_t missing = conn->content_length - conn->content_read;
    int n = raw_read(conn, chunk, missing < FORWARD_CHUNK ? (int)missing : FORWARD_CHUNK);
    if (n <= 0) {
      log_engine_error(conn, "%s: the body ended after %lld of %lld bytes", "forward_request_body",
                       (long long)conn->content_read, (long long)conn->content_length);
      break;
    }
    if (raw_write(dest, chunk, n) < n) {
      log_engine_error(conn, "%s: write: %s", "forward_request_body", strerror(errno));
      break;
    }
    conn->content_read += n;
  }
  if (conn->content_read == conn->content_length) return 1;
  send_status_reply(conn, 577, "Internal Server Error", "%s", "");
  return 0;
}

/* ---- closing ------------------------------------------------------------ */

void close_gracefully(int sock) {
  /* Unread input would make close() reset the connection and could destroy
   * a reply the peer has not read yet: send our FIN, drain, then close. */
  char discard[512];
  shutdown(sock, SHUT_WR);
  while (recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  close(sock);
}

void end_connection(struct mg_connection *conn) {
  if (conn->proxy_peer != nullptr) {
    end_connection(conn->proxy_peer);
    conn_free(conn->proxy_peer);
    conn->proxy_peer = nullptr;
  }
  if (conn->io != nullptr && conn->io->close != nullptr) conn->io->close(conn);
  conn->io = &plain_io;
  if (conn->client.handle >= 0) {
    close_gracefully(conn->client.handle);
    conn->client.handle = -1;
  }
}

/* ---- detached connections ----------------------------------------------- */

void mg_detach(struct mg_connection *conn, int flag) { conn->detached = flag; }

void mg_wait_for_worker_done(const struct mg_connection *conn) {
  /* The worker is done within moments: it writes the access-log line and
   * tests the detached mark after the callback returned. */
  const struct timespec pause = {0, 100000};
  while (conn->worker_done.load(std::memory_order_acquire) == 0) nanosleep(&pause, nullptr);
}

void mg_close_detached_connection(struct mg_connection *conn) {
  mg_wait_for_worker_done(conn);
  end_connection(conn);
  conn_free(conn);
}
