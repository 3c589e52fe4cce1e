/*
 * conn_loop.cpp: the connection layer. A connection that waits for a request
 * head (just accepted, kept alive after a reply, or with part of a head in
 * hand) is held here without a worker; the workers take turns at one epoll
 * set and serve a connection only once a whole head is in its buffer.
 *
 * States of a connection, and what moves it on:
 *
 *   accepted --TLS port--> HANDSHAKE --done--> HEAD
 *   accepted --plain port------------------> HEAD
 *   HEAD      --whole head, or buffer full--> SERVING (on a worker); the
 *             rest of a body that the last handler left is dropped first
 *   SERVING   --whole head behind the reply--> SERVING (pipelining)
 *   SERVING   --reply done, connection kept--> HEAD (IDLE while nothing of
 *                                              the next request came, from
 *                                              the reply or from the end of
 *                                              the body dropped)
 *   SERVING   --detached--> the caller's; it leaves the layer
 *   SERVING   --not kept, or failed--> closed
 *   HANDSHAKE, HEAD --peer closed, failure, malformed head--> closed
 *   HANDSHAKE, HEAD --deadline, limit, stop--> CLOSING --its event--> closed
 *
 * Ownership. Every held socket is armed in the epoll set with EPOLLONESHOT,
 * so an event goes to exactly one worker, which owns the record until it
 * arms it again or closes it; nothing else frees a held record while
 * workers run. The accept thread watches the deadlines and cuts an expired
 * connection with shutdown(): its socket turns readable, and the worker
 * that gets the event (or is reading it right then) finds the end and
 * closes it. Whoever closes a record first takes it out of its queues under
 * held_lock, so a queued record always has an open socket.
 *
 * Deadlines. Queues under held_lock: HEAD_DEADLINES holds every waiting
 * connection, due request_timeout_ms after its accept or its previous
 * reply; IDLE_DEADLINES holds those with nothing received since a reply
 * (but the rest of its request's body), due keep_alive_timeout_ms after the
 * reply or that rest; CLOSING_CONNECTIONS those cut and not
 * closed yet. All entries of a queue wait the same time and are appended
 * with the time of appending, so each queue is in deadline order: the
 * accept thread looks only at the first entries, and adding and removing
 * take constant time.
 *
 * Buffers. A connection takes a request buffer when its first bytes come
 * and gives it back when it turns idle. Each worker keeps one spare buffer,
 * and a short free list keeps a few more; idle connections cost their
 * record and their socket only.
 */
#include <errno.h>
#include <limits.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

enum {
  /* Descriptors left beside connections (files, CGI pipes, proxy peers,
   * logs): a sixteenth of the limit, at most this many. */
  RESERVED_DESCRIPTORS = 64,
  SPARE_BUFFERS_KEPT = 32,
  /* The accept thread looks at the deadlines at least this often: a queue
   * that was empty gets its first entry without waking it. */
  DEADLINE_CHECK_MS = 250
};

/* Where advance() left a connection. */
enum held_progress { HELD_WAITING, HELD_READY, HELD_CLOSED };

static int64_t due_after(int64_t now, int timeout_ms);
static struct held_link *held_link_of(struct mg_context *ctx, struct held_connection *h, int slot)
    REQUIRES(ctx->held_lock);
static void queue_append(struct mg_context *ctx, int queue, struct held_connection *h, int64_t due)
    REQUIRES(ctx->held_lock);
static void queue_remove(struct mg_context *ctx, struct held_connection *h, int slot)
    REQUIRES(ctx->held_lock);
static void cut(struct mg_context *ctx, struct held_connection *h) REQUIRES(ctx->held_lock);
static void start_waiting(struct mg_context *ctx, struct held_connection *h);
static void became_idle(struct mg_context *ctx, struct held_connection *h);
static int arm(struct mg_context *ctx, struct held_connection *h, int op, int wanted);
static char *pop_spare_buffer(struct mg_context *ctx) REQUIRES(ctx->held_lock);
static char *take_buffer(struct mg_context *ctx, char **spare);
static void give_back_buffer(struct mg_context *ctx, char *buffer, char **spare);
static void connection_ended(struct mg_context *ctx);
static void close_held(struct mg_context *ctx, struct held_connection *h, char **spare);
static int read_now(struct held_connection *h, char *buf, int len);
static int advance(struct mg_context *ctx, struct held_connection *h, char **spare);
static struct held_connection *serve_held(struct mg_context *ctx, struct mg_connection **slot,
                                          struct held_connection *h, char **spare);

int64_t monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int64_t due_after(int64_t now, int timeout_ms) {
  return timeout_ms > 0 ? now + timeout_ms : INT64_MAX;
}

int start_connection_layer(struct mg_context *ctx) {
  ctx->buffer_size = option_number(ctx, MAX_REQUEST_SIZE, 0, INT_MAX);
  ctx->request_timeout_ms = option_number(ctx, REQUEST_TIMEOUT_MS, 0, INT_MAX);
  ctx->keep_alive_timeout_ms = option_number(ctx, KEEP_ALIVE_TIMEOUT_MS, 0, INT_MAX);
  ctx->io_timeout_ms = option_number(ctx, IO_TIMEOUT_MS, 0, INT_MAX);
  ctx->max_connections = option_number(ctx, MAX_CONNECTIONS, 1, INT_MAX);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    long long limit = (long long)files.rlim_cur;
    long long reserved = limit / 16;
    if (reserved > RESERVED_DESCRIPTORS) reserved = RESERVED_DESCRIPTORS;
    long long room = limit - reserved;
    if (room < ctx->max_connections) ctx->max_connections = room > 1 ? (int)room : 1;
  }

  ctx->wakeup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ctx->room_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ctx->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (ctx->wakeup_fd < 0 || ctx->room_fd < 0 || ctx->epoll_fd < 0) return 0;
  /* Level-triggered and never read: once mg_stop writes it, every wait of
   * every worker ends at once. */
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  return epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, ctx->wakeup_fd, &ev) == 0;
}

/* ---- queues (held_lock held) ----------------------------------------- */

/* h's link through slot 0 or 1; ctx names the lock it needs. */
static struct held_link *held_link_of(struct mg_context *ctx, struct held_connection *h, int slot) {
  (void)ctx;
  return &h->links[slot];
}

static void queue_append(struct mg_context *ctx, int queue, struct held_connection *h,
                         int64_t due) {
  int slot = queue == IDLE_DEADLINES;
  struct held_link *link = held_link_of(ctx, h, slot);
  struct held_queue *q = &ctx->queues[queue];
  link->queue = queue;
  link->due_ms = due;
  link->next = nullptr;
  link->prev = q->last;
  if (q->last != nullptr)
    held_link_of(ctx, q->last, slot)->next = h;
  else
    q->first = h;
  q->last = h;
}

static void queue_remove(struct mg_context *ctx, struct held_connection *h, int slot) {
  struct held_link *link = held_link_of(ctx, h, slot);
  if (link->queue < 0) return;
  struct held_queue *q = &ctx->queues[link->queue];
  if (link->prev != nullptr)
    held_link_of(ctx, link->prev, slot)->next = link->next;
  else
    q->first = link->next;
  if (link->next != nullptr)
    held_link_of(ctx, link->next, slot)->prev = link->prev;
  else
    q->last = link->prev;
  link->queue = -1;
  link->prev = link->next = nullptr;
}

/* Ends the connection's wait: its socket reports the end to whoever reads it. */
static void cut(struct mg_context *ctx, struct held_connection *h) {
  shutdown(h->client.handle, SHUT_RDWR);
  queue_remove(ctx, h, 0);
  queue_remove(ctx, h, 1);
  queue_append(ctx, CLOSING_CONNECTIONS, h, INT64_MAX);
}

/* The deadlines start: the head's, and the idle one after a reply when
 * nothing of the next request is in yet. */
static void start_waiting(struct mg_context *ctx, struct held_connection *h) {
  MutexLock lock(&ctx->held_lock);
  int64_t now = monotonic_ms();
  queue_append(ctx, HEAD_DEADLINES, h, due_after(now, ctx->request_timeout_ms));
  if (h->replied && h->data_length == 0 && h->discard == 0)
    queue_append(ctx, IDLE_DEADLINES, h, due_after(now, ctx->keep_alive_timeout_ms));
}

/* The rest of the previous body is in and dropped, and nothing more came:
 * the connection is idle from here (unless it was cut meanwhile). */
static void became_idle(struct mg_context *ctx, struct held_connection *h) {
  MutexLock lock(&ctx->held_lock);
  if (held_link_of(ctx, h, 0)->queue == HEAD_DEADLINES)
    queue_append(ctx, IDLE_DEADLINES, h, due_after(monotonic_ms(), ctx->keep_alive_timeout_ms));
}

int expire_deadlines(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  int64_t now = monotonic_ms();
  int64_t next = now + DEADLINE_CHECK_MS;
  static const int timed[] = {HEAD_DEADLINES, IDLE_DEADLINES};
  for (int queue : timed) {
    int slot = queue == IDLE_DEADLINES;
    struct held_connection *h;
    while ((h = ctx->queues[queue].first) != nullptr) {
      int64_t due = held_link_of(ctx, h, slot)->due_ms;
      if (due > now) {
        if (due < next) next = due;
        break;
      }
      cut(ctx, h);
    }
  }
  return (int)(next - now);
}

void cut_longest_idle(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  struct held_connection *idle = ctx->queues[IDLE_DEADLINES].first;
  if (idle != nullptr) cut(ctx, idle);
}

/* ---- records and buffers --------------------------------------------- */

static int arm(struct mg_context *ctx, struct held_connection *h, int op, int wanted) {
  MutexLock turn(&h->turn);
  struct epoll_event ev;
  ev.events = (wanted == WRITE_FIRST ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.ptr = h;
  return epoll_ctl(ctx->epoll_fd, op, h->client.handle, &ev) == 0;
}

void hold_connection(struct mg_context *ctx, const struct socket_record *sock) {
  struct held_connection *h = new (std::nothrow) held_connection();
  if (h == nullptr) {
    close(sock->handle);
    return;
  }
  h->client = *sock;
  h->handshaking = sock->ssl_port;
  ctx->connection_count.fetch_add(1);
  start_waiting(ctx, h);
  if (!arm(ctx, h, EPOLL_CTL_ADD, READ_LATER)) close_held(ctx, h, nullptr);
}

/* The free list is linked through the first bytes of its buffers. */
static char *pop_spare_buffer(struct mg_context *ctx) {
  char *buffer = ctx->spare_buffers;
  if (buffer != nullptr) {
    memcpy(&ctx->spare_buffers, buffer, sizeof(char *));
    ctx->spare_count--;
  }
  return buffer;
}

static char *take_buffer(struct mg_context *ctx, char **spare) {
  char *buffer = *spare;
  if (buffer != nullptr) {
    *spare = nullptr;
    return buffer;
  }
  {
    MutexLock lock(&ctx->held_lock);
    if ((buffer = pop_spare_buffer(ctx)) != nullptr) return buffer;
  }
  /* Room for the free list's link even in a buffer of a few bytes. */
  size_t size = (size_t)ctx->buffer_size;
  return (char *)malloc(size < sizeof(char *) ? sizeof(char *) : size);
}

static void give_back_buffer(struct mg_context *ctx, char *buffer, char **spare) {
  if (buffer == nullptr) return;
  if (spare != nullptr && *spare == nullptr) {
    *spare = buffer;
    return;
  }
  {
    MutexLock lock(&ctx->held_lock);
    if (ctx->spare_count < SPARE_BUFFERS_KEPT) {
      memcpy(buffer, &ctx->spare_buffers, sizeof(char *));
      ctx->spare_buffers = buffer;
      ctx->spare_count++;
      return;
    }
  }
  free(buffer);
}

/* A connection left the engine: accepting goes on if it waited for room. */
static void connection_ended(struct mg_context *ctx) {
  if (ctx->connection_count.fetch_sub(1) >= ctx->max_connections) {
    uint64_t one = 1;
    ssize_t written = write(ctx->room_fd, &one, sizeof one);
    (void)written;
  }
}

static void close_held(struct mg_context *ctx, struct held_connection *h, char **spare) {
  {
    MutexLock lock(&ctx->held_lock);
    queue_remove(ctx, h, 0);
    queue_remove(ctx, h, 1);
  }
  if (h->ssl != nullptr) ssl_free_object(h->ssl);
  close_gracefully(h->client.handle);
  give_back_buffer(ctx, h->buffer, spare);
  delete h;
  connection_ended(ctx);
}

/* The first connection still held, or null. */
static struct held_connection *first_held(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  struct held_connection *h = ctx->queues[HEAD_DEADLINES].first;
  return h != nullptr ? h : ctx->queues[CLOSING_CONNECTIONS].first;
}

void release_held_connections(struct mg_context *ctx) {
  struct held_connection *h;
  while ((h = first_held(ctx)) != nullptr) close_held(ctx, h, nullptr);
  MutexLock lock(&ctx->held_lock);
  char *buffer;
  while ((buffer = pop_spare_buffer(ctx)) != nullptr) free(buffer);
}

/* ---- moving a held connection on --------------------------------------- */

/* One read that does not wait: a count, 0 at the peer's close, -1 on
 * failure, READ_LATER or WRITE_FIRST. */
static int read_now(struct held_connection *h, char *buf, int len) {
  if (h->ssl != nullptr) return ssl_read_now(h->ssl, buf, len);
  for (;;) {
    ssize_t n = recv(h->client.handle, buf, (size_t)len, 0);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? READ_LATER : -1;
  }
}

/* After an event, or with TLS bytes pending: the handshake as far as it
 * goes, then the bytes of a head. HELD_READY hands the connection to the
 * calling worker: a whole head, or a buffer full without one. */
static int advance(struct mg_context *ctx, struct held_connection *h, char **spare) {
  int wanted = READ_LATER;
  if (h->handshaking) {
    int step = ssl_accept_step(ctx, h);
    if (step == 0) {
      close_held(ctx, h, spare);
      return HELD_CLOSED;
    }
    if (step != 1) {
      if (arm(ctx, h, EPOLL_CTL_MOD, step)) return HELD_WAITING;
      close_held(ctx, h, spare);
      return HELD_CLOSED;
    }
    h->handshaking = 0;
  }
  int ready = 0;
  while (!ready) {
    if (h->buffer == nullptr && (h->buffer = take_buffer(ctx, spare)) == nullptr) break;
    if (h->data_length >= ctx->buffer_size) {
      ready = 1; /* full without a head: the worker answers 413 */
      break;
    }
    /* The rest of the previous body goes through the buffer and is dropped. */
    int room = ctx->buffer_size - h->data_length;
    if (h->discard > 0 && h->discard < room) room = (int)h->discard;
    int n = read_now(h, h->buffer + h->data_length, room);
    if (n == READ_LATER || n == WRITE_FIRST) {
      wanted = n;
      break;
    }
    if (n <= 0) {
      close_held(ctx, h, spare);
      return HELD_CLOSED;
    }
    if (h->discard > 0) {
      h->discard -= n;
      if (h->discard == 0) became_idle(ctx, h);
      continue;
    }
    h->data_length += n;
    int length = head_length_so_far(h->buffer, h->data_length, &h->scanned);
    if (length < 0) {
      close_held(ctx, h, spare); /* a control byte in an incomplete head */
      return HELD_CLOSED;
    }
    ready = length > 0;
  }
  if (h->buffer == nullptr) {
    close_held(ctx, h, spare); /* no memory for a buffer */
    return HELD_CLOSED;
  }
  if (h->data_length == 0 && !ready) {
    give_back_buffer(ctx, h->buffer, spare);
    h->buffer = nullptr;
  }
  if (h->data_length > 0 || ready) {
    MutexLock lock(&ctx->held_lock);
    queue_remove(ctx, h, 1); /* not idle any more */
    if (ready) queue_remove(ctx, h, 0);
  }
  if (ready) return HELD_READY;
  if (!arm(ctx, h, EPOLL_CTL_MOD, wanted)) {
    close_held(ctx, h, spare);
    return HELD_CLOSED;
  }
  return HELD_WAITING;
}

/* Serves the requests in h's buffer on the worker's record *slot; the record
 * goes to the caller when a request detached it. Gives h back when it has to
 * be read on at once (TLS bytes already decrypted), else null. */
static struct held_connection *serve_held(struct mg_context *ctx, struct mg_connection **slot,
                                          struct held_connection *h, char **spare) {
  struct mg_connection *conn = *slot;
  conn->context = ctx;
  conn->client = h->client;
  conn->ssl = h->ssl;
  conn->io = h->ssl != nullptr ? &tls_io : &plain_io;
  conn->buffer = h->buffer;
  conn->buffer_size = ctx->buffer_size;
  conn->data_length = h->data_length;
  conn->start_time = time(nullptr);
  conn->request.remote_port = ntohs(h->client.remote_address.sin.sin_port);
  conn->request.remote_ip = ntohl(h->client.remote_address.sin.sin_addr.s_addr);
  conn->request.is_ssl = h->client.ssl_port;
  serving_connection = conn;
  enum served outcome = serve_requests(conn);
  serving_connection = nullptr;

  if (outcome == SERVED_DETACHED) {
    /* The socket stays open for the caller and must not report to the set. */
    epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, h->client.handle, nullptr);
    delete h;
    connection_ended(ctx);
    *slot = nullptr;
    /* From this store on the record belongs to whoever detached it. */
    conn->worker_done.store(1, std::memory_order_release);
    return nullptr;
  }
  h->buffer = conn->buffer;
  h->data_length = conn->data_length;
  h->discard = conn->body_left;
  conn->buffer = nullptr;
  if (outcome == SERVED_CLOSE) {
    end_connection(conn); /* the SSL object, the socket, a proxy peer */
    give_back_buffer(ctx, h->buffer, spare);
    delete h;
    connection_ended(ctx);
    return nullptr;
  }
  conn->client.handle = -1;
  conn->ssl = nullptr;
  conn->io = &plain_io;
  h->scanned = 0;
  h->replied = 1;
  if (h->data_length == 0) {
    give_back_buffer(ctx, h->buffer, spare);
    h->buffer = nullptr;
  }
  start_waiting(ctx, h);
  if (h->ssl != nullptr && ssl_pending_bytes(h->ssl) > 0) return h;
  if (!arm(ctx, h, EPOLL_CTL_MOD, READ_LATER)) close_held(ctx, h, spare);
  return nullptr;
}

void worker_turns(struct mg_context *ctx) {
  char *spare = nullptr;
  struct mg_connection *conn = nullptr;
  while (ctx->stop_state.load() == 0) {
    struct epoll_event ev;
    int n = epoll_wait(ctx->epoll_fd, &ev, 1, -1);
    if (n <= 0 || ev.data.ptr == nullptr) continue; /* interrupted, or the stop */
    struct held_connection *h = static_cast<struct held_connection *>(ev.data.ptr);
    {
      MutexLock turn(&h->turn);
    } /* the arming thread is done with it */
    while (h != nullptr && advance(ctx, h, &spare) == HELD_READY) {
      if (conn == nullptr && (conn = conn_alloc(0)) == nullptr) {
        close_held(ctx, h, &spare);
        break;
      }
      h = serve_held(ctx, &conn, h, &spare);
    }
  }
  free(spare);
  if (conn != nullptr) conn_free(conn);
}
