/*
 * conn_loop.cpp: the connection layer. Every connection is one record
 * (struct mg_connection) with its state in a field; each worker waits at
 * its own epoll set and moves a connection on as far as it goes without
 * waiting: its handshake, its head, its body, and the reply bytes its peer
 * has not taken yet. A worker serves a request only once its head and its
 * whole body are in; what it cannot hand to the peer at once stays with
 * the record, and the worker takes other work.
 *
 * States of a connection, and what moves it on (set_state makes every
 * change; end_connection_record ends a connection however it ends):
 *
 *   accepted --TLS port--> HANDSHAKE --done--> HEAD
 *   accepted --plain port------------------> HEAD
 *   HEAD      --whole head, no body--> SERVING
 *   HEAD      --whole head, a body to collect--> BODY --all of it--> SERVING
 *   HEAD, BODY --refused (the head decides, or the body is too large or
 *             malformed)--> the reply, as after SERVING
 *   SERVING   --reply handed over, bytes left for the peer--> SENDING
 *   SERVING, SENDING --all sent, kept--> HEAD (a pipelined head in the
 *             buffer) or IDLE (nothing of the next request yet)
 *   IDLE      --first bytes--> HEAD (a whole head at once: SERVING or BODY)
 *   SERVING   --detached--> the caller's; it leaves the layer
 *             --handed back--> SERVING, as the reply was handed over (off
 *             the workers: on the handed stack of its home set, whose
 *             worker rejoins it to the layer and sends the reply)
 *   SERVING   --WebSocket accepted--> the WebSocket thread's (websocket.cpp);
 *             it leaves the sets and the heap, and stays counted
 *   any       --peer closed, failure, not kept, malformed head--> ended
 *   HANDSHAKE, HEAD, BODY, SENDING, IDLE --deadline, limit--> CLOSING
 *             --its event--> ended
 *
 * Ownership. Each worker has its own epoll set. The listeners are in the
 * sets of one worker more than the processors in use (more workers only
 * take over; ports.cpp), and the worker that gets a listener's event
 * accepts and moves the new connection on at once, before it is in any
 * set: a request that ends its connection costs no epoll_ctl and no
 * thread's wake-up but the acceptor's. One whose head is not in yet waits
 * for it in the acceptor's own set, whose worker is awake and looks there
 * before it sleeps (a TLS one goes to the sets in turn at once). Kept
 * after its first reply, a connection goes to those sets in turn (its
 * home) and stays there, so a worker finds its next ready connection in
 * its own set and the caches it warmed, and the connections of a burst
 * spread over the sets whichever worker accepted them. A worker that left
 * a kept connection idle looks at its set for a few microseconds before it
 * sleeps (3/4 of the processors at most): an event that finds it awake
 * costs its sender no wake-up. Every socket is armed with EPOLLONESHOT, so
 * an event goes to exactly one worker, which owns the record until it arms
 * it again or ends it. A worker stores when it began its current step;
 * from a worker on one step for TAKEOVER_AFTER_MS (a CGI program, a slow
 * callback) the others take the ready events of its set (a listener's
 * too), and the connection moves to the set of the worker that took it.
 * Busy workers look between their events, at most every TAKEOVER_CHECK_MS;
 * idle ones sleep without a time-out, and while any worker is on a step
 * the accept thread looks every TAKEOVER_CHECK_MS and nudges an idle one
 * (its set's eventfd) when a worker is held. The accept thread watches the
 * deadlines and cuts an expired connection with shutdown() and the state
 * CLOSING: its socket turns readable (and writable), and the worker that
 * gets the event (or is moving it right then) finds the end. Ending takes
 * the record out of the deadline heap under held_lock first, so a record
 * in the heap always has an open socket.
 *
 * Deadlines. One min-heap under held_lock holds every record of the layer,
 * keyed by when its state's deadline passes: HANDSHAKE and HEAD
 * request_timeout_ms after the accept or the previous reply; IDLE that or
 * keep_alive_timeout_ms after the reply, whichever comes first; BODY and
 * SENDING io_timeout_ms after the last byte moved; SERVING and CLOSING
 * none. Bytes moving do not touch the heap: they store the time in
 * progress_ms, and an entry found due is put back at its real deadline.
 * Idle records are also listed in the order they turned idle, for the
 * connection limit's eviction of the longest idle.
 *
 * Buffers. A connection takes a request buffer and a request block (its
 * mg_request_info) when its first bytes come and gives both back when it
 * turns idle. Each worker keeps one spare of each, and short free lists
 * keep a few more; idle connections cost their record and their socket
 * only.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <new>
#include <sched.h>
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
  SPARE_BLOCKS_KEPT = 32, /* of each kind */
  /* The accept thread looks at the deadlines at least this often: a heap
   * that was empty gets its first entry without waking it. */
  DEADLINE_CHECK_MS = 250,
  /* Pauses (some tens of nanoseconds each) a worker spends waiting for an
   * epoll_ctl of another thread to return before it yields its processor.
   * Few: the kernel often wakes the worker on the arming thread's own
   * processor, and then neither moves until the worker yields. */
  ARMING_SPINS = 64,
  /* A worker whose step has run this long (a CGI program, a slow callback)
   * has the ready connections of its set taken by the others, which look
   * this often. */
  TAKEOVER_AFTER_MS = 20,
  TAKEOVER_CHECK_MS = 20,
  /* How long a worker out of events looks for more before it sleeps
   * (measured on loopback under load: 10 µs spares a third fewer wake-ups
   * than 30, 60 µs no more requests). */
  POLL_BEFORE_SLEEP_US = 30
};

static int64_t monotonic_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int64_t due_after(int64_t now, int timeout_ms);
static struct deadline_link *link_of(struct mg_context *ctx, struct mg_connection *conn)
    REQUIRES(ctx->held_lock);
static void heap_swap(struct mg_context *ctx, int a, int b) REQUIRES(ctx->held_lock);
static void heap_place(struct mg_context *ctx, int i) REQUIRES(ctx->held_lock);
static int heap_set(struct mg_context *ctx, struct mg_connection *conn, int64_t due)
    REQUIRES(ctx->held_lock);
static void heap_remove(struct mg_context *ctx, struct mg_connection *conn)
    REQUIRES(ctx->held_lock);
static void idle_append(struct mg_context *ctx, struct mg_connection *conn, int64_t now)
    REQUIRES(ctx->held_lock);
static void idle_remove(struct mg_context *ctx, struct mg_connection *conn)
    REQUIRES(ctx->held_lock);
static void leave_state(struct mg_context *ctx, struct mg_connection *conn)
    REQUIRES(ctx->held_lock);
static void cut(struct mg_context *ctx, struct mg_connection *conn) REQUIRES(ctx->held_lock);
static int set_state(struct mg_connection *conn, int state);
static int arm(struct mg_connection *conn, int wanted);
static void wait_for_arming(struct mg_connection *conn);
static char *pop_block(struct mg_context *ctx, struct block_list *list) REQUIRES(ctx->held_lock);
static char **spare_of(struct spare_blocks *spare, int requests);
static char *take_block(struct mg_context *ctx, int requests, struct spare_blocks *spare);
static void give_back_block(struct mg_context *ctx, int requests, char **block,
                            struct spare_blocks *spare);
static void give_back_buffer(struct mg_connection *conn, struct spare_blocks *spare);
static int take_request_blocks(struct mg_connection *conn, struct spare_blocks *spare);
static void give_back_request_blocks(struct mg_connection *conn, struct spare_blocks *spare);
static void leave_heap(struct mg_connection *conn);
static void leave_layer(struct mg_connection *conn);
static int gather_head(struct mg_connection *conn, struct spare_blocks *spare);
static int after_reply(struct mg_connection *conn, struct spare_blocks *spare);
static int move_to(struct mg_connection *conn, int state, struct spare_blocks *spare);
static int do_state_work(struct mg_connection *conn, int state, struct spare_blocks *spare);
static int follow(struct mg_connection *conn, int state, int r, struct spare_blocks *spare);
static void step_and_arm(struct worker_set *self, struct mg_connection *conn,
                         struct spare_blocks *spare);
static void move_home(struct mg_connection *conn, struct worker_set *to);
static struct worker_set *home_in_turn(struct mg_context *ctx);
static void take_back(struct mg_connection *conn, const char *reply, size_t len, int on_worker);
static int rejoin_layer(struct mg_connection *conn, struct spare_blocks *spare);
static void hand_to_home(struct mg_connection *conn);

int64_t monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int64_t due_after(int64_t now, int timeout_ms) {
  return timeout_ms > 0 ? now + timeout_ms : INT64_MAX;
}

void read_layer_options(struct mg_context *ctx) {
  ctx->buffer_size = option_number(ctx, MAX_REQUEST_SIZE, 0, INT_MAX);
  ctx->request_timeout_ms = option_number(ctx, REQUEST_TIMEOUT_MS, 0, INT_MAX);
  ctx->keep_alive_timeout_ms = option_number(ctx, KEEP_ALIVE_TIMEOUT_MS, 0, INT_MAX);
  ctx->io_timeout_ms = option_number(ctx, IO_TIMEOUT_MS, 0, INT_MAX);
  ctx->max_connections = option_number(ctx, MAX_CONNECTIONS, 1, INT_MAX);
  ctx->body_buffer_size = option_number(ctx, BODY_BUFFER_SIZE, 0, INT_MAX);
  ctx->max_body_size = option_number(ctx, MAX_BODY_SIZE, 0, INT_MAX);
  ctx->max_websocket_message_size = option_number(ctx, MAX_WEBSOCKET_MESSAGE_SIZE, 1, INT_MAX);
  ctx->websocket_queue_size = option_number(ctx, WEBSOCKET_QUEUE_SIZE, 1, INT_MAX);
}

int start_connection_layer(struct mg_context *ctx) {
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
  if (ctx->wakeup_fd < 0 || ctx->room_fd < 0) return 0;
  int count = option_number(ctx, NUM_THREADS, 1, INT_MAX);
  ctx->worker_sets = new (std::nothrow) worker_set[count]();
  if (ctx->worker_sets == nullptr) return 0;
  /* Connections go to one set more than the processors in use (measured:
   * on one processor a second set lets closes and new connections overlap);
   * the other workers only take over from a long step. Handed connections,
   * they would take turns at the processors and their caches. */
  cpu_set_t usable;
  int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : count;
  ctx->handout_count = processors < count ? processors + 1 : count;
  ctx->pollers_max = processors * 3 / 4;
  ctx->pollers.store(0);
  start_stat_cache(ctx);
  while (ctx->worker_set_count < count) {
    struct worker_set *set = &ctx->worker_sets[ctx->worker_set_count++];
    set->since_ms.store(0);
    set->handed.store(nullptr);
    set->asleep.store(0);
    if (!make_event_set(&set->epoll_fd, &set->nudge_fd, set)) return 0;
    /* Level-triggered and never read: once mg_stop writes it, every wait of
     * every worker ends at once. */
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(set->epoll_fd, EPOLL_CTL_ADD, ctx->wakeup_fd, &ev) != 0 ||
        !stat_cache_join_set(ctx, set->epoll_fd))
      return 0;
  }
  return 1;
}

int make_event_set(int *epoll_fd, int *event_fd, void *tag) {
  *epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  *event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (*epoll_fd < 0 || *event_fd < 0) return 0;
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.ptr = tag;
  return epoll_ctl(*epoll_fd, EPOLL_CTL_ADD, *event_fd, &ev) == 0;
}

void signal_event(int event_fd) {
  uint64_t one = 1;
  ssize_t written = write(event_fd, &one, sizeof one);
  (void)written;
}

void drain_event(int event_fd) {
  uint64_t count;
  ssize_t got = read(event_fd, &count, sizeof count);
  (void)got;
}

/* ---- the deadline heap and the idle list (held_lock held) -------------- */

/* conn's link; ctx names the lock it needs. */
static struct deadline_link *link_of(struct mg_context *ctx, struct mg_connection *conn) {
  (void)ctx;
  return &conn->link;
}

static void heap_swap(struct mg_context *ctx, int a, int b) {
  struct mg_connection *t = ctx->deadlines[a];
  ctx->deadlines[a] = ctx->deadlines[b];
  ctx->deadlines[b] = t;
  link_of(ctx, ctx->deadlines[a])->heap_index = a;
  link_of(ctx, ctx->deadlines[b])->heap_index = b;
}

static int64_t due_at(struct mg_context *ctx, int i) REQUIRES(ctx->held_lock) {
  return link_of(ctx, ctx->deadlines[i])->due_ms;
}

/* Moves entry i up or down to its place. */
static void heap_place(struct mg_context *ctx, int i) {
  while (i > 0 && due_at(ctx, (i - 1) / 2) > due_at(ctx, i)) {
    heap_swap(ctx, i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
  for (;;) {
    int least = i, left = 2 * i + 1, right = left + 1;
    if (left < ctx->deadline_count && due_at(ctx, left) < due_at(ctx, least)) least = left;
    if (right < ctx->deadline_count && due_at(ctx, right) < due_at(ctx, least)) least = right;
    if (least == i) return;
    heap_swap(ctx, i, least);
    i = least;
  }
}

/* Puts conn in the heap with due, or moves it there; 0 without memory. */
static int heap_set(struct mg_context *ctx, struct mg_connection *conn, int64_t due) {
  struct deadline_link *l = link_of(ctx, conn);
  if (l->heap_index < 0) {
    if (ctx->deadline_count == ctx->deadline_room) {
      int room = ctx->deadline_room > 0 ? 2 * ctx->deadline_room : 64;
      void *grown = realloc(ctx->deadlines, (size_t)room * sizeof *ctx->deadlines);
      if (grown == nullptr) return 0;
      ctx->deadlines = static_cast<struct mg_connection **>(grown);
      ctx->deadline_room = room;
    }
    l->heap_index = ctx->deadline_count++;
    ctx->deadlines[l->heap_index] = conn;
  }
  l->due_ms = due;
  heap_place(ctx, l->heap_index);
  return 1;
}

static void heap_remove(struct mg_context *ctx, struct mg_connection *conn) {
  struct deadline_link *l = link_of(ctx, conn);
  int i = l->heap_index;
  if (i < 0) return;
  int last = --ctx->deadline_count;
  if (i != last) {
    heap_swap(ctx, i, last);
    heap_place(ctx, i);
  }
  l->heap_index = -1;
}

static void idle_append(struct mg_context *ctx, struct mg_connection *conn, int64_t now) {
  struct deadline_link *l = link_of(ctx, conn);
  /* In the order they turn idle: the first is the longest idle. */
  assert(ctx->idle_last == nullptr || link_of(ctx, ctx->idle_last)->idle_since <= now);
  l->idle_since = now;
  l->idle_prev = ctx->idle_last;
  l->idle_next = nullptr;
  if (ctx->idle_last != nullptr)
    link_of(ctx, ctx->idle_last)->idle_next = conn;
  else
    ctx->idle_first = conn;
  ctx->idle_last = conn;
}

static void idle_remove(struct mg_context *ctx, struct mg_connection *conn) {
  struct deadline_link *l = link_of(ctx, conn);
  if (l->idle_prev != nullptr)
    link_of(ctx, l->idle_prev)->idle_next = l->idle_next;
  else
    ctx->idle_first = l->idle_next;
  if (l->idle_next != nullptr)
    link_of(ctx, l->idle_next)->idle_prev = l->idle_prev;
  else
    ctx->idle_last = l->idle_prev;
  l->idle_prev = l->idle_next = nullptr;
}

static void leave_state(struct mg_context *ctx, struct mg_connection *conn) {
  int old = conn->state;
  if (old == CONN_IDLE) idle_remove(ctx, conn);
  ctx->state_counts[old]--;
}

/* Ends the connection's wait: its socket reports the end to whoever reads it. */
static void cut(struct mg_context *ctx, struct mg_connection *conn) {
  shutdown(conn->client.handle, SHUT_RDWR);
  leave_state(ctx, conn);
  conn->state = CONN_CLOSING;
  ctx->state_counts[CONN_CLOSING]++;
  struct deadline_link *l = link_of(ctx, conn);
  l->due_ms = INT64_MAX;
  heap_place(ctx, l->heap_index);
}

/* The one state change: the deadline of the new state, the idle list and
 * the counts follow. Gives 0 when the connection was cut meanwhile (or the
 * heap had no room): the caller ends it. */
static int set_state(struct mg_connection *conn, int state) {
  struct mg_context *ctx = conn->context;
  MutexLock lock(&ctx->held_lock);
  /* Read under the lock, so that the idle list is in the order of its times. */
  int64_t now = monotonic_ms();
  if (state == CONN_BODY || state == CONN_SENDING) conn->progress_ms.store(now);
  if (conn->state == CONN_CLOSING) return 0;
  int64_t due = INT64_MAX;
  switch (state) {
    case CONN_HANDSHAKE:
    case CONN_HEAD:
      due = conn->head_due_ms;
      break;
    case CONN_IDLE: {
      int64_t idle_due = due_after(now, ctx->keep_alive_timeout_ms);
      due = idle_due < conn->head_due_ms ? idle_due : conn->head_due_ms;
      break;
    }
    case CONN_BODY:
    case CONN_SENDING:
      due = due_after(now, ctx->io_timeout_ms);
      break;
    default:
      break;
  }
  if (!heap_set(ctx, conn, due)) return 0;
  if (conn->state != state) {
    leave_state(ctx, conn);
    ctx->state_counts[state]++;
    if (state == CONN_IDLE) idle_append(ctx, conn, now);
    conn->state = state;
  }
  return 1;
}

int expire_deadlines(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  int64_t now = monotonic_ms();
  int64_t next = now + DEADLINE_CHECK_MS;
  while (ctx->deadline_count > 0) {
    struct mg_connection *first = ctx->deadlines[0];
    struct deadline_link *l = link_of(ctx, first);
    if (l->due_ms > now) {
      if (l->due_ms < next) next = l->due_ms;
      break;
    }
    if (first->state == CONN_BODY || first->state == CONN_SENDING) {
      /* Bytes moved since the entry was keyed: the gap counts from them. */
      int64_t real = due_after(first->progress_ms.load(), ctx->io_timeout_ms);
      if (real > now) {
        l->due_ms = real;
        heap_place(ctx, 0);
        continue;
      }
    }
    cut(ctx, first);
  }
  return (int)(next - now);
}

void cut_longest_idle(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  if (ctx->idle_first != nullptr) cut(ctx, ctx->idle_first);
}

/* ---- records and buffers --------------------------------------------- */

/* turn is odd while the socket is being armed: the event may come before
 * epoll_ctl returns. A socket in no set yet goes into its home's. */
static int arm(struct mg_connection *conn, int wanted) {
  int op = conn->in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int fd = conn->client.handle;
  struct epoll_event ev;
  ev.events = (wanted == WRITE_FIRST ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.ptr = conn;
  conn->turn.fetch_add(1, std::memory_order_relaxed);
  int armed = epoll_ctl(conn->home->epoll_fd, op, fd, &ev) == 0;
  conn->in_set |= armed;
  conn->turn.fetch_add(1, std::memory_order_release);
  return armed;
}

/* The worker that got the event waits for the arming thread to be out of
 * epoll_ctl; that takes a moment, and the wait costs no system call unless
 * that thread lost its processor. */
static void wait_for_arming(struct mg_connection *conn) {
  for (int spins = 0; conn->turn.load(std::memory_order_acquire) & 1; spins++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (spins >= ARMING_SPINS) sched_yield();
  }
}

int adopt_connection(struct mg_context *ctx, struct mg_connection *conn) {
  conn->context = ctx;
  conn->buffer_size = ctx->buffer_size;
  conn->buffered = 1;
  conn->state = conn->client.ssl_port ? CONN_HANDSHAKE : CONN_HEAD;
  /* From the handshake on: its close frees the SSL object however far the
   * handshake went. */
  if (conn->client.ssl_port) conn->io = &tls_io;
  conn->head_due_ms = due_after(monotonic_ms(), ctx->request_timeout_ms);
  MutexLock lock(&ctx->held_lock);
  if (!heap_set(ctx, conn, conn->head_due_ms)) return 0;
  ctx->state_counts[conn->state]++;
  return 1;
}

void hold_connection(struct mg_context *ctx, struct worker_set *self,
                     const struct socket_record *sock, struct spare_blocks *spare) {
  struct mg_connection *conn = conn_alloc(0, 0);
  if (conn == nullptr) {
    close(sock->handle);
    uncount_connection(ctx);
    return;
  }
  conn->client = *sock;
  /* Its first head, if not in yet, is waited for in the acceptor's set:
   * that worker is awake, and often finds it without another's wake-up.
   * A TLS handshake costs far more than a wake-up, and the handshakes of a
   * burst would all fall to one worker: those go to the sets in turn at
   * once. */
  conn->settled = sock->ssl_port;
  conn->home = conn->settled ? home_in_turn(ctx) : self;
  if (!adopt_connection(ctx, conn)) {
    end_connection_record(conn, spare);
    return;
  }
  step_and_arm(self, conn, spare);
}

static char *pop_block(struct mg_context *ctx, struct block_list *list) {
  (void)ctx;
  char *block = list->first;
  if (block != nullptr) {
    memcpy(&list->first, block, sizeof(char *));
    list->count--;
  }
  return block;
}

/* The worker's spare of a kind (requests: request blocks, else buffers), or null. */
static char **spare_of(struct spare_blocks *spare, int requests) {
  return spare == nullptr ? nullptr : requests ? &spare->request : &spare->buffer;
}

/* A request buffer, or with requests set a request block: the worker's
 * spare, one of the free list, or new. */
static char *take_block(struct mg_context *ctx, int requests, struct spare_blocks *spare) {
  char **kept = spare_of(spare, requests);
  char *block = kept != nullptr ? *kept : nullptr;
  if (block != nullptr) {
    *kept = nullptr;
    return block;
  }
  {
    MutexLock lock(&ctx->held_lock);
    block = pop_block(ctx, requests ? &ctx->spare_requests : &ctx->spare_buffers);
    if (block != nullptr) return block;
  }
  /* Room for the free list's link even in a buffer of a few bytes. */
  size_t size = requests ? sizeof(struct mg_request_info) : (size_t)ctx->buffer_size;
  return (char *)malloc(size < sizeof(char *) ? sizeof(char *) : size);
}

static void give_back_block(struct mg_context *ctx, int requests, char **block,
                            struct spare_blocks *spare) {
  char *given = *block;
  *block = nullptr;
  if (given == nullptr) return;
  char **kept = spare_of(spare, requests);
  if (kept != nullptr && *kept == nullptr) {
    *kept = given;
    return;
  }
  {
    MutexLock lock(&ctx->held_lock);
    struct block_list *list = requests ? &ctx->spare_requests : &ctx->spare_buffers;
    if (list->count < SPARE_BLOCKS_KEPT) {
      memcpy(given, &list->first, sizeof(char *));
      list->first = given;
      list->count++;
      return;
    }
  }
  free(given);
}

static void give_back_buffer(struct mg_connection *conn, struct spare_blocks *spare) {
  give_back_block(conn->context, 0, &conn->buffer, spare);
}

/* The buffer and the block of a request whose first bytes come; 0 without memory. */
static int take_request_blocks(struct mg_connection *conn, struct spare_blocks *spare) {
  struct mg_context *ctx = conn->context;
  if (conn->request == nullptr) {
    char *block = take_block(ctx, 1, spare);
    if (block == nullptr) return 0;
    conn->request = reinterpret_cast<struct mg_request_info *>(block);
    start_request_info(conn, conn->request);
  }
  return (conn->buffer = take_block(ctx, 0, spare)) != nullptr;
}

static void give_back_request_blocks(struct mg_connection *conn, struct spare_blocks *spare) {
  give_back_buffer(conn, spare);
  if (conn->request == nullptr) return;
  free(conn->request->remote_user);
  char *block = reinterpret_cast<char *>(conn->request);
  conn->request = nullptr;
  give_back_block(conn->context, 1, &block, spare);
}

/* Out of the heap, the idle list and the counts. */
static void leave_heap(struct mg_connection *conn) {
  struct mg_context *ctx = conn->context;
  MutexLock lock(&ctx->held_lock);
  if (link_of(ctx, conn)->heap_index >= 0) {
    leave_state(ctx, conn);
    heap_remove(ctx, conn);
  }
}

/* Accepting goes on if it waited for room. */
void uncount_connection(struct mg_context *ctx) {
  if (ctx->connection_count.fetch_sub(1) >= ctx->max_connections) {
    signal_event(ctx->room_fd);
  }
}

static void leave_layer(struct mg_connection *conn) {
  leave_heap(conn);
  uncount_connection(conn->context);
}

void hand_to_websocket(struct mg_connection *conn, struct spare_blocks *spare) {
  struct mg_context *ctx = conn->context;
  /* A detached socket is still in its set, silent. */
  if (conn->in_set) epoll_ctl(conn->home->epoll_fd, EPOLL_CTL_DEL, conn->client.handle, nullptr);
  if (serving_connection == conn) {
    leave_heap(conn);
  } else {
    /* Detached, it left the count; open, it holds a connection's room again. */
    ctx->connection_count.fetch_add(1);
  }
  conn->home = nullptr;
  if (!websocket_keep_request(conn)) {
    /* Without memory for its head it cannot be served: the thread ends it at once. */
    conn->out.failed = 1;
  }
  give_back_buffer(conn, spare);
  websocket_hand_over(conn);
}

void end_connection_record(struct mg_connection *conn, struct spare_blocks *spare) {
  leave_layer(conn);
  end_connection(conn); /* the SSL object, the socket, a proxy peer */
  give_back_request_blocks(conn, spare);
  conn_free(conn);
}

/* The first connection still in the layer, or null. */
static struct mg_connection *first_held(struct mg_context *ctx) {
  MutexLock lock(&ctx->held_lock);
  return ctx->deadline_count > 0 ? ctx->deadlines[0] : nullptr;
}

void release_held_connections(struct mg_context *ctx) {
  struct mg_connection *conn;
  while ((conn = first_held(ctx)) != nullptr) end_connection_record(conn, nullptr);
  for (int i = 0; i < ctx->worker_set_count; i++) {
    conn = ctx->worker_sets[i].handed.exchange(nullptr);
    while (conn != nullptr) {
      struct mg_connection *next = conn->handed_next;
      end_connection_record(conn, nullptr);
      conn = next;
    }
  }
  MutexLock lock(&ctx->held_lock);
  char *buffer;
  while ((buffer = pop_block(ctx, &ctx->spare_buffers)) != nullptr) free(buffer);
  while ((buffer = pop_block(ctx, &ctx->spare_requests)) != nullptr) free(buffer);
  free(ctx->deadlines);
  ctx->deadlines = nullptr;
  ctx->deadline_room = 0;
  for (int i = 0; i < ctx->worker_set_count; i++) {
    if (ctx->worker_sets[i].epoll_fd >= 0) close(ctx->worker_sets[i].epoll_fd);
    if (ctx->worker_sets[i].nudge_fd >= 0) close(ctx->worker_sets[i].nudge_fd);
  }
  delete[] ctx->worker_sets;
  ctx->worker_sets = nullptr;
  ctx->worker_set_count = 0;
}

/* ---- moving a connection on -------------------------------------------- */

/* The bytes of a head, from the buffer (a pipelined head) and then the
 * peer: 1 with a whole head or a full buffer, READ_LATER or WRITE_FIRST to
 * wait, -1 to end the connection. */
static int gather_head(struct mg_connection *conn, struct spare_blocks *spare) {
  conn->head_fresh = 0;
  if (conn->data_length > 0) {
    int length = head_length_so_far(conn->buffer, conn->data_length, &conn->scanned);
    if (length != 0) return length > 0 ? 1 : -1;
  }
  for (;;) {
    if (conn->buffer == nullptr && !take_request_blocks(conn, spare)) return -1;
    if (conn->data_length >= conn->buffer_size) return 1; /* full without a head: 413 */
    int n = conn->io->read_now(conn, conn->buffer + conn->data_length,
                               conn->buffer_size - conn->data_length);
    if (n == READ_LATER || n == WRITE_FIRST) {
      if (conn->data_length == 0) give_back_request_blocks(conn, spare);
      return n;
    }
    if (n <= 0) return -1;
    conn->data_length += n;
    int length = head_length_so_far(conn->buffer, conn->data_length, &conn->scanned);
    conn->head_fresh = conn->ssl != nullptr ? 0 : conn->in_set ? 1 : HEAD_UNORDERED;
    if (length != 0) return length > 0 ? 1 : -1; /* -1: a control byte in an incomplete head */
  }
}

/* After a reply was handed over: SENDING while bytes are left for the
 * peer, then the next request or the end. Gives 1 to go on stepping, 0
 * when the connection ended. */
static int after_reply(struct mg_connection *conn, struct spare_blocks *spare) {
  if (output_pending(conn) && conn->state != CONN_SENDING) {
    if (set_state(conn, CONN_SENDING)) return 1;
    end_connection_record(conn, spare);
    return 0;
  }
  if (!kept_after_reply(conn)) {
    end_connection_record(conn, spare);
    return 0;
  }
  finish_request(conn);
  /* Kept after its first reply: it goes to the sets in turn and stays with
   * its home's worker while that worker is free for it, so the connections
   * of a burst spread over the sets whichever worker accepted them. */
  if (!conn->settled) {
    conn->settled = 1;
    move_home(conn, home_in_turn(conn->context));
  }
  conn->replied = 1;
  conn->scanned = 0;
  conn->head_due_ms = due_after(monotonic_ms(), conn->context->request_timeout_ms);
  if (conn->data_length == 0) give_back_request_blocks(conn, spare);
  if (!set_state(conn, conn->data_length > 0 ? CONN_HEAD : CONN_IDLE)) {
    end_connection_record(conn, spare);
    return 0;
  }
  return 1;
}

/* Ends the connection when the state change fails; gives whether it went. */
static int move_to(struct mg_connection *conn, int state, struct spare_blocks *spare) {
  if (set_state(conn, state)) return 1;
  end_connection_record(conn, spare);
  return 0;
}

/* The work of the connection's state, as far as it goes without waiting:
 * READ_LATER or WRITE_FIRST to wait, -1 to end the connection, else what
 * the state's call gave (1 when it has nothing to tell). */
static int do_state_work(struct mg_connection *conn, int state, struct spare_blocks *spare) {
  switch (state) {
    case CONN_HANDSHAKE: {
      int r = ssl_accept_step(conn->context, conn);
      return r == 0 ? -1 : r;
    }
    case CONN_HEAD:
    case CONN_IDLE: {
      /* Right after a reply nothing of the next request is in yet (but
       * bytes TLS decrypted already): the wait starts without a read. */
      int fresh = conn->replied;
      conn->replied = 0;
      if (state == CONN_IDLE && fresh && conn->data_length == 0 &&
          (conn->ssl == nullptr || ssl_pending_bytes(conn->ssl) == 0))
        return READ_LATER;
      int r = gather_head(conn, spare);
      return r == 1 ? begin_request(conn) : r; /* -1 drops it, as REQUEST_DROP does */
    }
    case CONN_BODY:
      return collect_body(conn);
    case CONN_SERVING:
      serve_request(conn);
      return 1;
    case CONN_SENDING:
      return send_pending(conn);
    default: /* CLOSING */
      return -1;
  }
}

/* The state that the work's outcome r leads to; gives 1 to go on stepping,
 * 0 when the connection ended. */
static int follow(struct mg_connection *conn, int state, int r, struct spare_blocks *spare) {
  switch (state) {
    case CONN_HANDSHAKE:
      return move_to(conn, CONN_HEAD, spare);
    case CONN_HEAD:
    case CONN_IDLE:
      if (r == REQUEST_ANSWERED) return after_reply(conn, spare);
      return move_to(conn, r == REQUEST_BODY ? CONN_BODY : CONN_SERVING, spare);
    case CONN_BODY:
      return r == BODY_WHOLE ? move_to(conn, CONN_SERVING, spare) : after_reply(conn, spare);
    default: /* SERVING, SENDING */
      return after_reply(conn, spare);
  }
}

int step_connection(struct mg_connection *conn, struct spare_blocks *spare) {
  serving_connection = conn;
  int result = STEP_GONE;
  for (int going = 1; going;) {
    int state = conn->state;
    int r = do_state_work(conn, state, spare);
    if (r == READ_LATER || r == WRITE_FIRST) {
      /* Part of a head came to an idle connection: its head deadline runs. */
      if (state == CONN_IDLE && conn->data_length > 0 && !move_to(conn, CONN_HEAD, spare)) break;
      result = r;
      break;
    }
    if (r < 0) {
      end_connection_record(conn, spare);
      break;
    }
    if (state == CONN_SERVING && conn->websocket != nullptr) {
      hand_to_websocket(conn, spare);
      serving_connection = nullptr;
      return STEP_GONE;
    }
    if (state == CONN_SERVING && conn->detached) {
      /* A file's range still to send goes now: the file cache is the
       * context's, which the caller's record may outlive. */
      if (conn->out.file_left > 0) flush_output(conn);
      /* The socket stays open for the caller and stays in its set, where
       * EPOLLONESHOT keeps it silent until a hand-back arms it again (one
       * detached on the step of its accept is in none until then). */
      leave_layer(conn);
      serving_connection = nullptr;
      /* From here on the record belongs to whoever detached it, unless they
       * handed it back already: then the reply is this worker's to send. */
      int busy = 0;
      if (!conn->worker_done.compare_exchange_strong(busy, 1, std::memory_order_acq_rel))
        take_back(conn, conn->handed_back, conn->handed_back_length, 1);
      return STEP_GONE;
    }
    going = follow(conn, state, r, spare);
  }
  serving_connection = nullptr;
  return result;
}

/* Takes event ev of a set: a listener's accept, or the connection's step,
 * after which it is armed again in its home set (taken over: in the
 * taker's, self). */
static void take_event(struct mg_context *ctx, struct worker_set *self, struct epoll_event *ev,
                       struct spare_blocks *spare) {
  if (take_listener_event(ctx, self, ev->data.ptr, spare)) return;
  struct mg_connection *conn = static_cast<struct mg_connection *>(ev->data.ptr);
  wait_for_arming(conn);
  move_home(conn, self);
  step_and_arm(self, conn, spare);
}

/* Steps conn on self's worker and arms its socket for what it waits for. */
static void step_and_arm(struct worker_set *self, struct mg_connection *conn,
                         struct spare_blocks *spare) {
  self->since_ms.store(monotonic_ms(), std::memory_order_relaxed);
  int wanted = step_connection(conn, spare);
  self->since_ms.store(0, std::memory_order_relaxed);
  self->kept_one |= wanted == READ_LATER && conn->state == CONN_IDLE;
  if (wanted != STEP_GONE && !arm(conn, wanted)) end_connection_record(conn, spare);
}

/* The next of the sets that kept connections go to in turn. */
static struct worker_set *home_in_turn(struct mg_context *ctx) {
  return &ctx->worker_sets[ctx->next_set.fetch_add(1) % (unsigned)ctx->handout_count];
}

/* A connection leaves its set for set to (a held worker's, for the
 * taker's; its acceptor's, for one in turn): its next arming puts it
 * there. */
static void move_home(struct mg_connection *conn, struct worker_set *to) {
  if (conn->home == to) return;
  if (conn->in_set) epoll_ctl(conn->home->epoll_fd, EPOLL_CTL_DEL, conn->client.handle, nullptr);
  conn->in_set = 0;
  conn->home = to;
}

/* The replies handed to from's worker, oldest first, sent by self's as
 * after a reply of its own. */
static void take_handed(struct worker_set *self, struct worker_set *from,
                        struct spare_blocks *spare) {
  struct mg_connection *newest = from->handed.exchange(nullptr, std::memory_order_acquire);
  struct mg_connection *oldest = nullptr;
  while (newest != nullptr) {
    struct mg_connection *next = newest->handed_next;
    newest->handed_next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    struct mg_connection *conn = oldest;
    oldest = conn->handed_next;
    conn->handed_next = nullptr;
    move_home(conn, self);
    if (rejoin_layer(conn, spare)) step_and_arm(self, conn, spare);
  }
}

/* The next event of set's last wait that nobody has stepped yet. */
static int next_in_batch(struct worker_set *set, struct epoll_event *ev) {
  MutexLock lock(&set->batch_lock);
  if (set->batch_next == set->batch_count) return 0;
  *ev = set->batch[set->batch_next++];
  return 1;
}

/* A worker whose steps since its last wait left a connection idle looks
 * at its set again for up to POLL_BEFORE_SLEEP_US before it sleeps, and
 * gives up its processor between two looks to any thread that waits for
 * one. Under load a kept connection's next request comes within
 * microseconds, and an event that finds its worker awake costs no
 * wake-up, which on loopback the sending client pays for. A new
 * connection's first head comes after its client's own turn: looking for
 * it only costs processor time. At most three quarters of the processors
 * look at once (none on one; on 15, with 64 workers on a 4-thread wrk:
 * half of them 0.92-0.93 of nginx's requests, three quarters 0.96-0.99,
 * all 0.96-0.97), so a server that shares its cores with a load tool or
 * its CGI programs leaves them to work. Gives the count of events found. */
static int poll_before_sleep(struct mg_context *ctx, struct worker_set *self,
                             struct epoll_event *got) {
  if (!self->kept_one) return 0;
  self->kept_one = 0;
  int n = 0;
  if (ctx->pollers.fetch_add(1, std::memory_order_relaxed) < ctx->pollers_max) {
    int64_t until = monotonic_us() + POLL_BEFORE_SLEEP_US;
    while ((n = epoll_wait(self->epoll_fd, got, WORKER_BATCH, 0)) == 0 &&
           self->handed.load(std::memory_order_relaxed) == nullptr && monotonic_us() < until)
      sched_yield();
  }
  ctx->pollers.fetch_sub(1, std::memory_order_relaxed);
  return n;
}

/* Waits for the events of the worker's own set and keeps those of
 * connections in its batch; the others are done here, the inotify
 * descriptor's first (kept stats are dropped before any connection of
 * the wait is stepped). Gives whether the accept thread asked for a
 * takeover. */
static int wait_for_batch(struct mg_context *ctx, struct worker_set *self) {
  struct epoll_event got[WORKER_BATCH];
  int n = poll_before_sleep(ctx, self, got);
  if (n == 0) {
    /* A reply handed over after this look finds the worker asleep and wakes it. */
    self->asleep.store(1);
    if (self->handed.load() != nullptr) {
      self->asleep.store(0, std::memory_order_relaxed);
      return 0;
    }
    n = epoll_wait(self->epoll_fd, got, WORKER_BATCH, -1);
    self->asleep.store(0, std::memory_order_relaxed);
  }
  int nudged = 0, kept = 0;
  for (int i = 0; i < n; i++) {
    void *tag = got[i].data.ptr;
    if (tag == self) {
      drain_event(self->nudge_fd);
      nudged = 1;
    } else if (tag != nullptr && !stat_cache_event(ctx, tag)) {
      got[kept++] = got[i];
    }
  }
  MutexLock lock(&self->batch_lock);
  memcpy(self->batch, got, (size_t)kept * sizeof *got);
  self->batch_next = 0;
  self->batch_count = kept;
  return nudged;
}

/* Whether set's worker has been on one step for TAKEOVER_AFTER_MS. */
static int is_held(struct worker_set *set) {
  int64_t since = set->since_ms.load(std::memory_order_relaxed);
  return since != 0 && monotonic_ms() - since >= TAKEOVER_AFTER_MS;
}

/* Takes the handed replies and the ready connections of the sets whose
 * worker is held. EPOLLONESHOT gives each event to one taker. */
static void take_over(struct mg_context *ctx, struct worker_set *self, struct spare_blocks *spare) {
  for (int i = 0; i < ctx->worker_set_count; i++) {
    struct worker_set *other = &ctx->worker_sets[i];
    if (other == self || !is_held(other)) continue;
    /* Its nudge may be read below, so the replies it announced go first. */
    take_handed(self, other, spare);
    struct epoll_event ev;
    while (is_held(other)) {
      /* What its worker took from the set and has not stepped comes first. */
      if (!next_in_batch(other, &ev)) {
        if (epoll_wait(other->epoll_fd, &ev, 1, 0) <= 0 || ev.data.ptr == nullptr) break;
        if (ev.data.ptr == other) {
          /* Its nudge, left from before its step: the takeover it asks for
           * is this one. Read, or the level-triggered event would come back
           * ahead of the connections. */
          drain_event(other->nudge_fd);
          continue;
        }
        if (stat_cache_event(ctx, ev.data.ptr)) continue;
      }
      take_event(ctx, self, &ev, spare);
    }
  }
}

int watch_held_workers(struct mg_context *ctx, int wait_ms) {
  int64_t now = monotonic_ms();
  int started = ctx->sets_taken.load();
  struct worker_set *idle = nullptr;
  int stepping = 0, held = 0;
  for (int i = 0; i < started && i < ctx->worker_set_count; i++) {
    struct worker_set *set = &ctx->worker_sets[i];
    int64_t since = set->since_ms.load(std::memory_order_relaxed);
    if (since == 0) {
      idle = set;
    } else {
      stepping = 1;
      held |= now - since >= TAKEOVER_AFTER_MS;
    }
  }
  if (held && idle != nullptr) {
    signal_event(idle->nudge_fd);
  }
  return stepping && wait_ms > TAKEOVER_CHECK_MS ? TAKEOVER_CHECK_MS : wait_ms;
}

void worker_turns(struct mg_context *ctx) {
  struct spare_blocks spare;
  struct worker_set *self = &ctx->worker_sets[ctx->sets_taken.fetch_add(1)];
  int64_t looked = monotonic_ms();
  while (ctx->stop_state.load() == 0) {
    struct epoll_event ev;
    int nudged = 0;
    /* No time-out: an idle worker sleeps until an event, the stop, or the
     * accept thread's nudge for a takeover. */
    if (self->handed.load(std::memory_order_relaxed) != nullptr) take_handed(self, self, &spare);
    if (next_in_batch(self, &ev))
      take_event(ctx, self, &ev, &spare);
    else
      nudged = wait_for_batch(ctx, self);
    if (nudged || monotonic_ms() - looked >= TAKEOVER_CHECK_MS) {
      take_over(ctx, self, &spare);
      looked = monotonic_ms();
    }
  }
  free(spare.buffer);
  free(spare.request);
}

/* ---- a detached connection handed back ---------------------------------- */

void mg_hand_back(struct mg_connection *conn, const void *reply, size_t len, int keep) {
  if (!keep) conn->must_close = 1;
  if (serving_connection == conn) {
    conn->detached = 0;
    mg_write(conn, reply, len);
    return;
  }
  /* A worker still finishing the request (its log line) sends a copy when
   * it is done: the caller, often the thread all replies come from, never
   * waits for it. */
  if (conn->worker_done.load(std::memory_order_acquire) == 0) {
    char *copy = static_cast<char *>(malloc(len > 0 ? len : 1));
    if (copy != nullptr) {
      memcpy(copy, reply, len);
      conn->handed_back = copy;
      conn->handed_back_length = len;
      int busy = 0;
      if (conn->worker_done.compare_exchange_strong(busy, 2, std::memory_order_acq_rel)) return;
      conn->handed_back = nullptr;
      free(copy);
    } else {
      mg_wait_for_worker_done(conn);
    }
  }
  take_back(conn, static_cast<const char *>(reply), len, 0);
}

/* A detached connection's reply: the connection goes back to the layer as
 * it left it, serving, and on as after a reply served by a worker. A copy
 * left in handed_back is freed here. Off the workers (the thread all of an
 * application's replies may come from) the reply is only held and the
 * connection goes to its home worker, which sends it: a send on loopback,
 * or the epoll_ctl that would wake a worker for it, costs as much as the
 * rest of the hand-back, and one wake-up serves a burst of replies. */
static void take_back(struct mg_connection *conn, const char *reply, size_t len, int on_worker) {
  conn->detached = 0;
  conn->worker_done.store(0, std::memory_order_relaxed);
  if (!hand_over_output(conn, reply, len, on_worker)) conn->out.failed = 1;
  free(conn->handed_back);
  conn->handed_back = nullptr;
  conn->context->connection_count.fetch_add(1);
  if (!on_worker) {
    hand_to_home(conn);
    return;
  }
  if (!rejoin_layer(conn, nullptr)) return;
  /* Bytes of the next request already in, or a reply left to send: the
   * socket is writable, so a worker takes it at once. */
  int pending = conn->data_length > 0 || (conn->ssl != nullptr && ssl_pending_bytes(conn->ssl) > 0);
  conn->replied = 0;
  int wanted = conn->state == CONN_IDLE && !pending ? READ_LATER : WRITE_FIRST;
  if (!arm(conn, wanted)) end_connection_record(conn, nullptr);
}

/* Back in the heap, serving, and on as after a reply; gives 1 to go on
 * stepping, 0 when the connection ended. */
static int rejoin_layer(struct mg_connection *conn, struct spare_blocks *spare) {
  struct mg_context *ctx = conn->context;
  int held;
  {
    MutexLock lock(&ctx->held_lock);
    held = heap_set(ctx, conn, INT64_MAX);
    if (held) ctx->state_counts[CONN_SERVING]++;
  }
  if (held) return after_reply(conn, spare);
  end_connection_record(conn, spare);
  return 0;
}

/* Only a push that finds the stack empty and the worker asleep wakes it: a
 * worker looks at its stack before it sleeps and takes all of it. */
static void hand_to_home(struct mg_connection *conn) {
  struct worker_set *home = conn->home;
  struct mg_connection *first = home->handed.load(std::memory_order_relaxed);
  do {
    conn->handed_next = first;
  } while (!home->handed.compare_exchange_weak(first, conn, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
  if (first == nullptr && home->asleep.load()) {
    signal_event(home->nudge_fd);
  }
}
