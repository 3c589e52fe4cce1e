/*
 * conn_io.cpp: moving bytes between a connection and the code that answers
 * it: the plain-socket and pipe transports, mg_write/mg_printf and the
 * reply bytes a connection holds for its peer, closing, and detached
 * connections.
 *
 * Replies. A worker's writes to a connection of the layer go out at once
 * as far as the socket takes them; the rest waits in the connection's
 * output (at most OUTPUT_BOUND bytes, beyond which the worker waits for
 * the peer under io_timeout_ms), and a file's range is handed over whole.
 * Once the request is served the layer sends what is left as the socket
 * allows. Any other thread (a detached connection's) writes through
 * everything held first and then waits as it writes.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <new>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

enum {
  /* Bytes a file's range is read in where it cannot be sent from the
   * kernel (TLS), and bytes one turn sends before the connection waits its
   * turn again. */
  FILE_PIECE = 16384,
  SEND_TURN_BYTES = 1 << 20,
  /* Room for output a connection keeps once all of it went. */
  OUTPUT_KEPT = 16384
};

thread_local struct mg_connection *serving_connection;

static int plain_read(struct mg_connection *conn, void *buf, int len);
static int plain_write(struct mg_connection *conn, const void *buf, int len);
static int plain_read_now(struct mg_connection *conn, void *buf, int len);
static int plain_write_now(struct mg_connection *conn, const void *buf, int len, int more);
static int plain_send_file_now(struct mg_connection *conn, int fd, int64_t offset, int len);
static int would_wait(int wanted_event);
static int hold_output(struct mg_connection *conn, const char *data, int len);
static void drop_file(struct mg_connection *conn);
static int64_t write_through(struct mg_connection *conn, const void *data, int64_t len);
static int64_t write_now_all(struct mg_connection *conn, const char *data, int64_t len, int more);
static int64_t buffered_write_more(struct mg_connection *conn, const void *data, int64_t len,
                                   int more);

/* ---- transport ---------------------------------------------------------- */

const struct conn_io plain_io = {plain_read,     plain_write,     nullptr,
                                 plain_read_now, plain_write_now, plain_send_file_now};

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

static int plain_write(struct mg_connection *conn, const void *buf, int len) {
  int stalls = 0;
  for (;;) {
    ssize_t n = send(conn->client.handle, buf, (size_t)len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_socket(conn, POLLOUT, &stalls))
      continue;
    return -1;
  }
}

/* What a call that would block waits for. */
static int would_wait(int wanted_event) {
  return errno == EAGAIN || errno == EWOULDBLOCK ? wanted_event : -1;
}

static int plain_read_now(struct mg_connection *conn, void *buf, int len) {
  for (;;) {
    ssize_t n = recv(conn->client.handle, buf, (size_t)len, 0);
    if (n >= 0) return (int)n;
    if (errno != EINTR) return would_wait(READ_LATER);
  }
}

static int plain_write_now(struct mg_connection *conn, const void *buf, int len, int more) {
  for (;;) {
    ssize_t n = send(conn->client.handle, buf, (size_t)len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) return (int)n;
    if (errno != EINTR) return would_wait(WRITE_FIRST);
  }
}

static int plain_send_file_now(struct mg_connection *conn, int fd, int64_t offset, int len) {
  off_t position = (off_t)offset;
  for (;;) {
    ssize_t n = sendfile(conn->client.handle, fd, &position, (size_t)len);
    if (n >= 0) return (int)n;
    if (errno != EINTR) return would_wait(WRITE_FIRST);
  }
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
static int pipe_write(struct mg_connection *end, const void *buf, int len) {
  int stalls = 0;
  if (!wait_for_socket(end, POLLOUT, &stalls)) return -1;
  if (len > PIPE_BUF) len = PIPE_BUF;
  for (;;) {
    ssize_t n = write(end->client.handle, buf, (size_t)len);
    if (n >= 0 || errno != EINTR) return (int)n;
  }
}

const struct conn_io pipe_io = {pipe_read, pipe_write, nullptr, nullptr, nullptr, nullptr};

void attach_pipe(struct mg_connection *end, int fd) {
  end->client.handle = fd;
  end->io = &pipe_io;
}

int raw_read(struct mg_connection *conn, void *buf, int len) {
  return conn->io->read(conn, buf, len);
}

int64_t raw_write(struct mg_connection *conn, const void *data, int64_t len) {
  return conn->chunked_reply ? write_chunk(conn, data, len) : send_reply_bytes(conn, data, len);
}

int64_t raw_write_last(struct mg_connection *conn, const void *data, int64_t len) {
  if (conn->chunked_reply || !conn->buffered) return raw_write(conn, data, len);
  return buffered_write_more(conn, data, len, conn->in_callback == 0 && !kept_after_reply(conn));
}

int64_t send_reply_bytes(struct mg_connection *conn, const void *data, int64_t len) {
  return conn->buffered ? buffered_write(conn, data, len) : write_through(conn, data, len);
}

/* Everything through the transport, waiting as it goes. */
static int64_t write_through(struct mg_connection *conn, const void *data, int64_t len) {
  const char *p = (const char *)data;
  int64_t written = 0;
  while (written < len) {
    int64_t rest = len - written;
    int n = conn->io->write(conn, p + written, rest < INT_MAX ? (int)rest : INT_MAX);
    if (n <= 0) break;
    written += n;
  }
  return written;
}

/* ---- records ------------------------------------------------------------ */

struct mg_connection *conn_alloc(int buffer_size, int with_request) {
  void *memory = calloc(1, sizeof(struct mg_connection));
  if (memory == nullptr) return nullptr;
  struct mg_connection *conn = new (memory) mg_connection();
  if ((buffer_size > 0 && (conn->buffer = (char *)malloc((size_t)buffer_size)) == nullptr) ||
      (with_request &&
       (conn->request = (struct mg_request_info *)calloc(1, sizeof *conn->request)) == nullptr)) {
    free(conn->buffer);
    free(memory);
    return nullptr;
  }
  conn->buffer_size = buffer_size;
  conn->client.handle = -1;
  conn->io = &plain_io;
  conn->body.fd = -1;
  conn->out.file_fd = -1;
  return conn;
}

void conn_free(struct mg_connection *conn) {
  release_body(conn);
  drop_file(conn);
  free(conn->out.text);
  free(conn->buffer);
  if (conn->request != nullptr) free(conn->request->remote_user);
  free(conn->request);
  conn->~mg_connection();
  free(conn);
}

void start_request_info(const struct mg_connection *conn, struct mg_request_info *ri) {
  memset(ri, 0, offsetof(struct mg_request_info, headers));
  ri->remote_ip = ntohl(conn->client.remote_address.sin.sin_addr.s_addr);
  ri->remote_port = ntohs(conn->client.remote_address.sin.sin_port);
  ri->is_ssl = conn->client.ssl_port;
  ri->status_code = -1;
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

/* ---- the output a connection holds ----------------------------------- */

int output_pending(const struct mg_connection *conn) {
  return conn->out.sent < conn->out.length || conn->out.file_left > 0;
}

/* Appends to the output, which has room for len more bytes within the
 * bound; 0 without memory. */
static int hold_output(struct mg_connection *conn, const char *data, int len) {
  struct reply_output *o = &conn->out;
  if (o->sent > 0) {
    memmove(o->text, o->text + o->sent, (size_t)(o->length - o->sent));
    o->length -= o->sent;
    o->sent = 0;
  }
  if (o->length + len > o->room) {
    int room = o->room > 0 ? o->room : 4096;
    while (room < o->length + len) room *= 2;
    char *grown = static_cast<char *>(realloc(o->text, (size_t)room));
    if (grown == nullptr) return 0;
    o->text = grown;
    o->room = room;
  }
  memcpy(o->text + o->length, data, (size_t)len);
  o->length += len;
  return 1;
}

static void drop_file(struct mg_connection *conn) {
  struct reply_output *o = &conn->out;
  if (o->file_fd >= 0) file_cache_close(conn->context, o->file_kept, o->file_fd);
  o->file_fd = -1;
  o->file_kept = nullptr;
  o->file_left = 0;
}

int send_pending(struct mg_connection *conn) {
  struct reply_output *o = &conn->out;
  int64_t moved = 0;
  while (output_pending(conn)) {
    if (moved >= SEND_TURN_BYTES) return WRITE_FIRST;
    int n;
    if (o->sent < o->length) {
      n = conn->io->write_now(conn, o->text + o->sent, o->length - o->sent, o->file_left > 0);
      if (n > 0) o->sent += n;
    } else if (conn->io->send_file_now != nullptr) {
      int64_t want = o->file_left < INT_MAX / 2 ? o->file_left : INT_MAX / 2;
      n = conn->io->send_file_now(conn, o->file_fd, o->file_offset, (int)want);
      if (n > 0) {
        o->file_offset += n;
        o->file_left -= n;
      }
    } else {
      /* Through user space: a piece of the file becomes the output. */
      if (o->room < FILE_PIECE) {
        char *grown = static_cast<char *>(realloc(o->text, FILE_PIECE));
        if (grown == nullptr) return -1;
        o->text = grown;
        o->room = FILE_PIECE;
      }
      o->sent = o->length = 0;
      int64_t want = o->file_left < (int64_t)FILE_PIECE ? o->file_left : (int64_t)FILE_PIECE;
      ssize_t got;
      while ((got = pread(o->file_fd, o->text, (size_t)want, (off_t)o->file_offset)) < 0 &&
             errno == EINTR) {
      }
      n = got > 0 ? (int)got : 0;
      o->length = n;
      o->file_offset += n;
      o->file_left -= n;
    }
    if (n == 0 && o->sent >= o->length) {
      /* The file ended before its announced length: only the end of the
       * connection can tell the peer so. */
      conn->must_close = 1;
      drop_file(conn);
      break;
    }
    if (n < 0) {
      if (n == -1) o->failed = 1;
      return n;
    }
    moved += n;
    conn->progress_ms.store(monotonic_ms());
    if (o->file_fd >= 0 && o->file_left == 0) drop_file(conn);
  }
  o->sent = o->length = 0;
  if (o->room > OUTPUT_KEPT) {
    /* A kept connection does not hold a large reply's room while idle. */
    free(o->text);
    o->text = nullptr;
    o->room = 0;
  }
  return 1;
}

/* A failed flush cuts the reply: a file's range still to send goes with
 * it, so that nothing of the output needs the context any more. */
int flush_output(struct mg_connection *conn) {
  int stalls = 0;
  while (output_pending(conn)) {
    int64_t before = conn->out.file_left + conn->out.length - conn->out.sent;
    int r = send_pending(conn);
    if (r == 1) break;
    if (conn->out.file_left + conn->out.length - conn->out.sent != before) stalls = 0;
    if (r == -1 || !wait_for_socket(conn, r == READ_LATER ? POLLIN : POLLOUT, &stalls)) {
      conn->out.failed = 1;
      drop_file(conn);
      return 0;
    }
  }
  return 1;
}

/* What the socket takes of data now while nothing is held before it: the
 * count, or -1 - the count when the transport failed. */
static int64_t write_now_all(struct mg_connection *conn, const char *data, int64_t len, int more) {
  int64_t done = 0;
  while (!output_pending(conn) && done < len) {
    int64_t rest = len - done;
    int n = conn->io->write_now(conn, data + done, rest < INT_MAX ? (int)rest : INT_MAX, more);
    if (n == READ_LATER || n == WRITE_FIRST) break;
    if (n <= 0) return -done - 1;
    done += n;
  }
  return done;
}

int hand_over_output(struct mg_connection *conn, const char *data, size_t len, int send_now) {
  int64_t done = send_now ? write_now_all(conn, data, (int64_t)len, 0) : 0;
  if (done < 0) return 0;
  /* The output's room grows by doubling an int. */
  size_t rest = len - (size_t)done;
  return rest == 0 || (rest < INT_MAX / 4 && hold_output(conn, data + done, (int)rest));
}

int64_t buffered_write(struct mg_connection *conn, const void *data, int64_t len) {
  return buffered_write_more(conn, data, len, 0);
}

/* more: the bytes the socket takes now wait for a FIN (raw_write_last). */
static int64_t buffered_write_more(struct mg_connection *conn, const void *data, int64_t len,
                                   int more) {
  struct reply_output *o = &conn->out;
  if (o->failed) return 0;
  if (serving_connection != conn || o->file_left > 0) {
    /* Not the worker's turn (a detached connection), or bytes behind a
     * file's range: what is held goes first, and this write waits. */
    if (!flush_output(conn)) return 0;
    if (serving_connection != conn) return write_through(conn, data, len);
  }
  const char *p = static_cast<const char *>(data);
  int64_t done = write_now_all(conn, p, len, more);
  if (done < 0) {
    o->failed = 1;
    conn->must_close = 1;
    return -done - 1;
  }
  while (done < len) {
    int64_t fit = OUTPUT_BOUND - (o->length - o->sent);
    if (fit > 0) {
      int take = (int)(len - done < fit ? len - done : fit);
      if (!hold_output(conn, p + done, take)) break;
      done += take;
      continue;
    }
    /* Beyond the bound the worker waits for the peer to take some. */
    int stalls = 0;
    int r = send_pending(conn);
    if (r == -1 || ((r == READ_LATER || r == WRITE_FIRST) &&
                    !wait_for_socket(conn, r == READ_LATER ? POLLIN : POLLOUT, &stalls)))
      break;
  }
  if (done < len) {
    o->failed = 1;
    conn->must_close = 1;
  }
  return done;
}

int hold_reply_bytes(struct mg_connection *conn, const void *data, int64_t len) {
  const struct reply_output *o = &conn->out;
  if (!conn->buffered || serving_connection != conn || o->failed || o->file_left > 0 ||
      o->length - o->sent + len > OUTPUT_BOUND)
    return 0;
  return hold_output(conn, static_cast<const char *>(data), (int)len);
}

void reply_file(struct mg_connection *conn, const char *head, int head_length, int fd,
                struct cached_file *kept, int64_t offset, int64_t length) {
  struct reply_output *o = &conn->out;
  if (o->failed || (o->file_left > 0 && !flush_output(conn)) ||
      !hold_output(conn, head, head_length)) {
    file_cache_close(conn->context, kept, fd);
    conn->must_close = 1;
    return;
  }
  o->file_fd = fd;
  o->file_kept = kept;
  o->file_offset = offset;
  o->file_left = length;
  conn->bytes_sent += length;
  /* Outside a worker's turn nobody sends it later. */
  if ((!conn->buffered || serving_connection != conn) && !flush_output(conn)) conn->must_close = 1;
}

/* ---- closing ------------------------------------------------------------ */

void close_gracefully(int sock) {
  /* Unread input would make close() reset the connection and could destroy
   * a reply the peer has not read yet: send our FIN, drain, then close.
   * The drain is bounded: a peer that keeps sending as fast as it is read
   * would otherwise hold the closing thread for as long as it likes. */
  char discard[16384];
  shutdown(sock, SHUT_WR);
  for (int reads = 0; reads < 64; reads++) {
    if (recv(sock, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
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
  flush_output(conn);
  end_connection(conn);
  conn_free(conn);
}
