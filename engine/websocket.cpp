/*
 * websocket.cpp: accepted WebSockets. One thread per context, started at
 * the first accept, owns every WebSocket record: it alone reads the frames (wslay
 * parses them, reading through the connection's transport, so TLS works),
 * writes what is queued, calls the callback and frees the records. Other
 * threads' mg_websocket_send and mg_websocket_close only append to the
 * record's queue under its small lock and put the record on the thread's
 * wake list (an eventfd in the thread's epoll set tells it). A single owner
 * needs no re-arming between threads, so no event comes twice and no
 * record is freed while another thread still steps it; wslay is touched
 * by this thread alone, and no user callback runs with a lock held.
 * The frames of one send go out in one write (send_bytes gathers them).
 * One shortcut: while the thread holds nothing for the peer of a plain
 * connection (wire_idle), a small message goes to the socket from the
 * sender's thread, under the record's lock, which the thread holds for its
 * own writes (send_straight); a round trip then waits for one thread's
 * wake-up, not two.
 *
 * Phases of a record (phase; set_phase makes the changes, from adopt and
 * finish):
 *
 *   HANDED --the thread takes it from the wake list--> OPEN
 *   OPEN   --both close frames went, the peer went away, a deadline,
 *            mg_stop--> ENDED (the close event delivered, the socket closed)
 *   ENDED  --mg_websocket_release (or mg_stop)--> freed
 *
 * Released while OPEN, it is closed with 1001 first and freed once ENDED.
 *
 * Memory. An idle WebSocket costs its socket and its records, some 1.3 KiB:
 * the connection's, this one, and its request as its events see it (the
 * fields, the headers in use and the head, websocket_keep_request); close
 * reasons are kept only while a close is under way. Its wslay context
 * (some 9 KiB of buffers) is made when the first frame comes or goes, and
 * given back after WSLAY_KEPT_MS without one, once it holds nothing of a
 * frame or a message. The keep-alive ping of a WebSocket without a
 * context, and the pongs it gets, are framed here by hand instead: every
 * idle WebSocket gets a ping each keep_alive_timeout_ms, and a context for
 * each would make them all cost 9 KiB more. The reader of
 * read_without_context takes nothing but whole masked pongs within 125
 * bytes; any other byte (a partial frame too) makes the context, which
 * reads all that came, in order.
 *
 * Deadlines. Every record waits the same time in each of three lists, so
 * appending keeps them in time order and the first entry is the next due:
 * `quiet` by the last byte heard (after keep_alive_timeout_ms a ping, and
 * after as long again without a byte the end, 1006), `stalled` by the
 * last byte written while frames wait for the peer or since our close
 * frame went (after io_timeout_ms the end, 1006), and `warm` by the last
 * turn of those holding a wslay context. The thread's epoll wait ends at
 * the first due of them.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include "internal.h"

enum {
  EVENTS_PER_WAIT = 64,
  REASON_LIMIT = 123, /* a close frame's reason: its payload less the code */
  PING_LIMIT = 125,   /* a control frame's payload */
  /* Messages up to this size may go to the socket from the sender's thread. */
  DIRECT_SEND_LIMIT = 4096,
  /* In the queue: the rest of a frame sent straight, for the output. */
  RAW_BYTES = 0,
  /* Read at once by a WebSocket without a wslay context: pongs of an
   * empty ping take 6 bytes each. */
  PONG_READ = 256,
  GATHER_SIZE = 16384, /* the frames of a send written at once, a TLS record's worth */
  /* A WebSocket quiet this long gives its wslay context (some 9 KiB of
   * buffers) back; the next frame either way makes a new one. */
  WSLAY_KEPT_MS = 1000
};

enum websocket_phase { WS_HANDED, WS_OPEN, WS_ENDED };

/* A message another thread queued, its bytes behind the record; or the
 * application's close (opcode MG_WEBSOCKET_CLOSE: the bytes of a close
 * frame's payload), which comes last. */
struct queued_message {
  struct queued_message *next;
  int opcode;
  size_t length;
};

/* A place in one of the thread's time lists. */
struct time_link {
  struct time_link *prev, *next;
  int64_t since;
  int listed;
  struct websocket *ws;
};

struct time_list {
  struct time_link *first, *last;
};

/* A record's place on the wake list. It belongs to the list, under the
 * thread's lock, which no field of the record can name: it is reached
 * through wake_of, which requires it. */
struct wake_state {
  struct websocket *next = nullptr;
  int woken = 0;
  int released = 0;
};

struct websocket_thread {
  struct mg_context *ctx = nullptr;
  int epoll_fd = -1;
  int wake_fd = -1;
  Mutex lock;
  pthread_t thread GUARDED_BY(lock);
  int started GUARDED_BY(lock) = 0; /* at the first accept: no thread for a context without */
  struct websocket *woken GUARDED_BY(lock) = nullptr; /* the wake list */
  int stopping GUARDED_BY(lock) = 0;
  /* The thread's own. */
  struct websocket *all = nullptr; /* every record it took, not yet freed */
  struct time_list quiet = {nullptr, nullptr};
  struct time_list stalled = {nullptr, nullptr};
  struct time_list warm = {nullptr, nullptr}; /* records holding a wslay context */
  /* What one record's send hands over, written at once (send_frames). */
  size_t gathered_length = 0;
  char gathered[GATHER_SIZE];
};

struct websocket {
  struct mg_connection *conn = nullptr;
  struct websocket_thread *owner = nullptr;
  Mutex lock;
  struct queued_message *first GUARDED_BY(lock) = nullptr;
  struct queued_message *last GUARDED_BY(lock) = nullptr;
  size_t queued GUARDED_BY(lock) = 0; /* bytes of first..last */
  /* Bytes of messages wslay holds and of frames the output holds, as the
   * thread saw. */
  size_t in_wslay GUARDED_BY(lock) = 0;
  int closing GUARDED_BY(lock) = 0; /* a close frame is asked for or went: no more sends */
  /* The thread has nothing for the peer and writes nothing now (it writes
   * with the lock held): another thread's small message may go straight
   * to the socket (plain ones only: a TLS session is the thread's alone). */
  int wire_idle GUARDED_BY(lock) = 0;
  int ended GUARDED_BY(lock) = 0;
  struct wake_state wake;
  /* The thread's own. */
  int phase = WS_HANDED;
  wslay_event_context_ptr wslay = nullptr;
  char *input = nullptr; /* the peer's bytes that came behind the head */
  size_t input_length = 0, input_used = 0;
  struct websocket *all_prev = nullptr, *all_next = nullptr;
  struct time_link quiet = {}, stalled = {}, warm = {};
  /* Bytes wslay was given beyond the frames it began (negative while a
   * frame's bytes are still to come), and a fragmented message begun: with
   * neither, its context holds nothing of the peer's and may go. */
  int64_t unparsed = 0;
  int in_message = 0;
  int events = 0; /* the epoll interest */
  int release_seen = 0;
  int close_queued = 0; /* by the engine: the application, a release or the stop */
  int app_closed = 0;
  int recode_close = 0; /* wslay's close without a code is to carry 1002 */
  int engine_code = 0;  /* the close code the engine decided, 0 for none */
  int peer_gone = 0;
  int ping_out = 0;
  int heard = 0, moved = 0;
  int sent_code = 0, peer_code = 0; /* of the close frames, once ended */
  /* The reason of the peer's close frame, kept only once one came: few
   * WebSockets hold one, and not for long. */
  char *peer_reason = nullptr;
  size_t peer_reason_length = 0;
};

static thread_local const struct mg_connection *delivered_to;
static thread_local const struct mg_websocket_message *delivered;

static void turn(struct websocket *ws, int readable, int64_t now);
static void finish(struct websocket *ws);
static void end_record(struct websocket *ws);

static struct wake_state *wake_of(struct websocket_thread *t, struct websocket *ws)
    REQUIRES(t->lock) {
  (void)t;
  return &ws->wake;
}

/* Puts ws on its thread's wake list; the eventfd tells the thread once
 * until it takes the list. With released set, the caller is done with ws. */
static void wake(struct websocket *ws, int released) {
  /* Called from its own event: the turn that delivers it takes the queue
   * right after, without the wake list and its eventfd. */
  if (!released && delivered_to == ws->conn) return;
  struct websocket_thread *t = ws->owner;
  int tell = 0;
  {
    MutexLock lock(&t->lock);
    struct wake_state *k = wake_of(t, ws);
    if (released) k->released = 1;
    if (!k->woken) {
      k->woken = 1;
      k->next = t->woken;
      tell = t->woken == nullptr;
      t->woken = ws;
    }
  }
  if (tell && t->wake_fd >= 0) {
    signal_event(t->wake_fd);
  }
}

/* ---- the time lists -------------------------------------------------- */

static void unlist(struct time_list *l, struct time_link *k) {
  if (!k->listed) return;
  if (k->prev != nullptr)
    k->prev->next = k->next;
  else
    l->first = k->next;
  if (k->next != nullptr)
    k->next->prev = k->prev;
  else
    l->last = k->prev;
  k->prev = k->next = nullptr;
  k->listed = 0;
}

/* To the end of l, waiting from now. */
static void list_at(struct time_list *l, struct time_link *k, int64_t now) {
  unlist(l, k);
  /* Every entry waits as long: appended in time order, the first is due first. */
  assert(l->last == nullptr || l->last->since <= now);
  k->since = now;
  k->prev = l->last;
  k->next = nullptr;
  if (l->last != nullptr)
    l->last->next = k;
  else
    l->first = k;
  l->last = k;
  k->listed = 1;
}

static int64_t first_due(const struct time_list *l, int timeout_ms) {
  return l->first != nullptr && timeout_ms > 0 ? l->first->since + timeout_ms : INT64_MAX;
}

/* ---- wslay's calls --------------------------------------------------- */

/* A transport call's outcome n as wslay takes it: the count (and *moved
 * set), or that it would wait, or that the peer is gone. */
static ssize_t told_to_wslay(wslay_event_context_ptr w, struct websocket *ws, int n, int *moved) {
  if (n > 0) {
    *moved = 1;
    return n;
  }
  if (n == READ_LATER || n == WRITE_FIRST) {
    wslay_event_set_error(w, WSLAY_ERR_WOULDBLOCK);
  } else {
    ws->peer_gone = 1;
    wslay_event_set_error(w, WSLAY_ERR_CALLBACK_FAILURE);
  }
  return -1;
}

static ssize_t receive_bytes(wslay_event_context_ptr w, uint8_t *buf, size_t len, int, void *user) {
  struct websocket *ws = static_cast<struct websocket *>(user);
  if (ws->input != nullptr) {
    /* Frames that came right behind the handshake go first. */
    size_t n = ws->input_length - ws->input_used;
    if (n > len) n = len;
    memcpy(buf, ws->input + ws->input_used, n);
    ws->input_used += n;
    if (ws->input_used == ws->input_length) {
      free(ws->input);
      ws->input = nullptr;
    }
    ws->heard = 1;
    ws->unparsed += (int64_t)n;
    return (ssize_t)n;
  }
  struct mg_connection *conn = ws->conn;
  int n = conn->io->read_now(conn, buf, len < INT_MAX ? (int)len : INT_MAX);
  if (n > 0) ws->unparsed += n;
  return told_to_wslay(w, ws, n, &ws->heard);
}

/* Writes what the record's send gathered; what the socket does not take
 * now waits in the output, which goes before any later frame. Gives
 * whether all of it went. */
static int write_gathered(struct websocket *ws) {
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  size_t length = t->gathered_length;
  if (length == 0) return 1;
  t->gathered_length = 0;
  int held = conn->out.length - conn->out.sent;
  if (!hand_over_output(conn, t->gathered, length, 1)) {
    ws->peer_gone = 1;
    return 0;
  }
  int now_held = conn->out.length - conn->out.sent;
  if ((size_t)(now_held - held) < length) ws->moved = 1;
  return now_held == 0;
}

/* wslay hands a frame's head and its payload over in two calls: they are
 * gathered, with the other frames of the same send, and written at once
 * (send_frames), a system call or two less a frame on a connection whose
 * round trips wait for each one. A piece too big for the buffer goes
 * straight from wslay's memory, after what was gathered. */
static ssize_t send_bytes(wslay_event_context_ptr w, const uint8_t *data, size_t len, int flags,
                          void *user) {
  struct websocket *ws = static_cast<struct websocket *>(user);
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  /* The close wslay queued for a frame it refused: ours says why (1002). */
  static const uint8_t coded[4] = {0x88, 2, 0x03, 0xea};
  int recoded = ws->recode_close && len == 2 && data[0] == 0x88 && data[1] == 0;
  size_t taken = len;
  if (recoded) {
    data = coded;
    len = sizeof coded;
  }
  if (len > sizeof t->gathered - t->gathered_length && t->gathered_length > 0 &&
      !write_gathered(ws))
    return told_to_wslay(w, ws, ws->peer_gone ? -1 : WRITE_FIRST, &ws->moved);
  if (len <= sizeof t->gathered - t->gathered_length) {
    memcpy(t->gathered + t->gathered_length, data, len);
    t->gathered_length += len;
    if (recoded) ws->recode_close = 0;
    return (ssize_t)taken;
  }
  int n = conn->io->write_now(conn, data, len < INT_MAX ? (int)len : INT_MAX,
                              (flags & WSLAY_MSG_MORE) != 0);
  return told_to_wslay(w, ws, n, &ws->moved);
}

/* Sends what wslay has for the peer; 0 when the peer is gone. */
static int send_frames(struct websocket *ws) {
  if (wslay_event_send(ws->wslay) != 0) {
    ws->owner->gathered_length = 0;
    return 0;
  }
  write_gathered(ws);
  return !ws->peer_gone;
}

static void deliver(struct websocket *ws, enum mg_event event,
                    const struct mg_websocket_message *message) {
  delivered_to = ws->conn;
  delivered = message;
  invoke_callback(ws->conn, event);
  delivered_to = nullptr;
  delivered = nullptr;
}

/* The engine fails the WebSocket: a close frame with code, and nothing
 * more read. */
static void fail_websocket(struct websocket *ws, int code) {
  if (ws->engine_code != 0) return;
  ws->engine_code = code;
  ws->close_queued = 1;
  wslay_event_queue_close(ws->wslay, (uint16_t)code, nullptr, 0);
  wslay_event_shutdown_read(ws->wslay);
}

/* What wslay lets through at a frame's start: a control frame must be
 * whole and within 125 bytes, and a close frame's payload is none or a
 * code of two bytes and more. Its own close reply would go out first. */
static void frame_starts(wslay_event_context_ptr,
                         const struct wslay_event_on_frame_recv_start_arg *arg, void *user) {
  struct websocket *ws = static_cast<struct websocket *>(user);
  /* A client's frame: two bytes, the length's longer form, the mask, the payload. */
  uint64_t length = arg->payload_length;
  ws->unparsed -= (int64_t)(2 + (length >= 65536 ? 8 : length >= 126 ? 2 : 0) + 4 + length);
  if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME ||
      arg->opcode == WSLAY_CONTINUATION_FRAME)
    ws->in_message = !arg->fin;
  int control = (arg->opcode & 8) != 0;
  if ((control && (!arg->fin || arg->payload_length > PING_LIMIT)) ||
      (arg->opcode == WSLAY_CONNECTION_CLOSE && arg->payload_length == 1))
    fail_websocket(ws, WSLAY_CODE_PROTOCOL_ERROR);
}

/* A whole message; wslay answered pings and pongs need nothing. */
static void message_came(wslay_event_context_ptr, const struct wslay_event_on_msg_recv_arg *arg,
                         void *user) {
  struct websocket *ws = static_cast<struct websocket *>(user);
  if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
    size_t n = arg->msg_length > 2 ? arg->msg_length - 2 : 0;
    if (n > REASON_LIMIT) n = REASON_LIMIT;
    free(ws->peer_reason);
    ws->peer_reason = n > 0 ? static_cast<char *>(malloc(n)) : nullptr;
    ws->peer_reason_length = ws->peer_reason != nullptr ? n : 0;
    if (ws->peer_reason != nullptr) memcpy(ws->peer_reason, arg->msg + 2, n);
    return;
  }
  if ((arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) || ws->release_seen)
    return;
  /* An empty message may come without memory: its data is "" then. */
  const char *data = arg->msg != nullptr ? (const char *)arg->msg : "";
  struct mg_websocket_message message = {arg->opcode, 0, data, arg->msg_length};
  deliver(ws, EVENT_WEBSOCKET_MESSAGE, &message);
}

/* ---- framing without a context ---------------------------------------- */

/* An empty ping, as a server sends it: unmasked. */
static const char empty_ping[2] = {'\x89', 0};

/* True when bytes hold whole client pongs and nothing else: each with FIN
 * set, no reserved bit, masked, of at most 125 bytes. */
static int only_pongs(const unsigned char *bytes, size_t length) {
  size_t at = 0;
  while (at < length) {
    if (length - at < 2 || bytes[at] != 0x8a || (bytes[at + 1] & 0x80) == 0) return 0;
    size_t payload = bytes[at + 1] & 0x7f;
    if (payload > PING_LIMIT || length - at < 2 + 4 + payload) return 0;
    at += 2 + 4 + payload;
  }
  return 1;
}

/* Reads what came to a WebSocket without a wslay context. Pongs are taken
 * here (the peer was heard); anything else is kept, all of it, for the
 * context to read first. Gives whether bytes wait for one, or the peer is
 * gone. */
static int read_without_context(struct websocket *ws, int64_t now) {
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  unsigned char bytes[PONG_READ];
  for (;;) {
    int n = conn->io->read_now(conn, bytes, sizeof bytes);
    if (n == READ_LATER || n == WRITE_FIRST) return 0;
    if (n <= 0) {
      ws->peer_gone = 1;
      return 1;
    }
    if (!only_pongs(bytes, (size_t)n)) {
      if ((ws->input = static_cast<char *>(malloc((size_t)n))) == nullptr) {
        ws->peer_gone = 1;
        return 1;
      }
      memcpy(ws->input, bytes, (size_t)n);
      ws->input_length = (size_t)n;
      ws->input_used = 0;
      return 1;
    }
    ws->ping_out = 0;
    if (t->ctx->keep_alive_timeout_ms > 0) list_at(&t->quiet, &ws->quiet, now);
    /* A short read took all the socket had; TLS may hold more decrypted. */
    if (n < (int)sizeof bytes && (conn->ssl == nullptr || ssl_pending_bytes(conn->ssl) == 0))
      return 0;
  }
}

/* ---- a record's turn ------------------------------------------------- */

/* The one change of phase: HANDED to OPEN, OPEN to ENDED. */
static void set_phase(struct websocket *ws, int phase) {
  assert(phase == ws->phase + 1);
  ws->phase = phase;
}

static void free_record(struct websocket *ws) {
  struct websocket_thread *t = ws->owner;
  if (ws->all_prev != nullptr)
    ws->all_prev->all_next = ws->all_next;
  else if (t->all == ws)
    t->all = ws->all_next;
  if (ws->all_next != nullptr) ws->all_next->all_prev = ws->all_prev;
  conn_free(ws->conn);
  free(ws->input);
  free(ws->peer_reason);
  delete ws;
}

/* Frees an ended record once it is released and off the wake list (where
 * its thread comes back to it). */
static void free_if_done(struct websocket *ws) {
  struct websocket_thread *t = ws->owner;
  {
    MutexLock lock(&t->lock);
    const struct wake_state *k = wake_of(t, ws);
    if (k->woken || !k->released) return;
  }
  free_record(ws);
}

static void adopt(struct websocket *ws, int64_t now) {
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  set_phase(ws, WS_OPEN);
  ws->all_next = t->all;
  if (t->all != nullptr) t->all->all_prev = ws;
  t->all = ws;
  ws->quiet.ws = ws->stalled.ws = ws->warm.ws = ws;
  if (conn->out.failed) ws->peer_gone = 1;
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.ptr = ws;
  if (t->epoll_fd >= 0 && !ws->peer_gone) {
    if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, conn->client.handle, &ev) == 0)
      ws->events = EPOLLIN;
    else
      ws->peer_gone = 1;
  }
  if (t->ctx->keep_alive_timeout_ms > 0) list_at(&t->quiet, &ws->quiet, now);
  turn(ws, 0, now);
}

/* The record's wslay context, made when it has none; null (and the peer
 * taken for gone) without memory. */
static wslay_event_context_ptr wslay_of(struct websocket *ws) {
  static const struct wslay_event_callbacks calls = {
      receive_bytes, send_bytes, nullptr, frame_starts, nullptr, nullptr, message_came};
  if (ws->wslay != nullptr || ws->peer_gone) return ws->wslay;
  if (wslay_event_context_server_init(&ws->wslay, &calls, ws) != 0) {
    ws->wslay = nullptr;
    ws->peer_gone = 1;
    return nullptr;
  }
  wslay_event_config_set_max_recv_msg_length(ws->wslay,
                                             (uint64_t)ws->owner->ctx->max_websocket_message_size);
  ws->unparsed = 0;
  ws->in_message = 0;
  return ws->wslay;
}

/* True when wslay holds nothing of the WebSocket: no part of a frame or a
 * message, nothing to send, no close. */
static int wslay_idle(struct websocket *ws) {
  wslay_event_context_ptr w = ws->wslay;
  return ws->unparsed == 0 && !ws->in_message && ws->input == nullptr && !ws->close_queued &&
         !output_pending(ws->conn) && !wslay_event_want_write(w) &&
         wslay_event_get_read_enabled(w) && !wslay_event_get_close_sent(w);
}

/* Something of the application's waits for wslay. */
static int has_requests(struct websocket *ws) {
  MutexLock lock(&ws->lock);
  return ws->first != nullptr;
}

/* The application's close into wslay: code and reason as its payload holds them. */
static void queue_app_close(struct websocket *ws, const uint8_t *payload, size_t length) {
  uint16_t code = length >= 2 ? (uint16_t)(payload[0] << 8 | payload[1]) : 0;
  ws->app_closed = 1;
  ws->close_queued = 1;
  wslay_event_queue_close(ws->wslay, code, length > 2 ? payload + 2 : nullptr,
                          length > 2 ? length - 2 : 0);
}

/* The requests of other threads into wslay: their messages, then a close. */
static void take_requests(struct websocket *ws) {
  struct queued_message *list;
  {
    MutexLock lock(&ws->lock);
    list = ws->first;
    ws->first = ws->last = nullptr;
    ws->queued = 0;
    if (list != nullptr) ws->wire_idle = 0; /* the messages go after what it holds */
  }
  while (list != nullptr) {
    struct queued_message *next = list->next;
    const uint8_t *payload = (const uint8_t *)(list + 1);
    struct wslay_event_msg msg = {(uint8_t)list->opcode, payload, list->length};
    if (list->opcode == RAW_BYTES) {
      if (!hand_over_output(ws->conn, (const char *)payload, list->length, 0)) ws->peer_gone = 1;
    } else if (ws->wslay != nullptr && list->opcode == MG_WEBSOCKET_CLOSE)
      queue_app_close(ws, payload, list->length);
    else if (ws->wslay != nullptr)
      wslay_event_queue_msg(ws->wslay, &msg); /* refused, and dropped, once a close went in */
    free(list);
    list = next;
  }
  if (ws->release_seen && !ws->close_queued && ws->wslay != nullptr) {
    ws->close_queued = 1;
    if (wslay_event_queue_close(ws->wslay, WSLAY_CODE_GOING_AWAY, nullptr, 0) == 0)
      ws->engine_code = WSLAY_CODE_GOING_AWAY;
  }
}

/* Reads what came, sends what waits, and follows with the epoll interest
 * and the deadlines; ends the record when nothing is left to do. */
static void turn(struct websocket *ws, int readable, int64_t now) {
  if (ws->phase == WS_ENDED) {
    free_if_done(ws);
    return;
  }
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  int bytes_in = readable || ws->input != nullptr ||
                 (conn->ssl != nullptr && ssl_pending_bytes(conn->ssl) > 0);
  if (ws->wslay == nullptr && ws->input == nullptr && bytes_in && !ws->peer_gone)
    bytes_in = read_without_context(ws, now);
  /* An idle WebSocket without a wslay context (never used, or given
   * back) gets one only when there is something for it to do. */
  if (ws->wslay == nullptr && !ws->peer_gone && !bytes_in && !ws->release_seen &&
      !output_pending(conn) && !has_requests(ws))
    return;
  wslay_event_context_ptr w = wslay_of(ws);
  take_requests(ws);
  if (w != nullptr && !ws->peer_gone && wslay_event_want_read(w) && bytes_in) {
    ws->heard = 0;
    int r = wslay_event_recv(w);
    /* A failed call besides the peer's end (which receive_bytes noted) is
     * a frame wslay refused, with a close queued for it; or no memory. */
    if (r == WSLAY_ERR_CALLBACK_FAILURE && !ws->peer_gone && !ws->close_queued) {
      /* A control frame fragmented or over 125 bytes: wslay queued a
       * close without a code, which send_bytes gives the code. */
      ws->engine_code = WSLAY_CODE_PROTOCOL_ERROR;
      ws->recode_close = 1;
    } else if (r != 0 && r != WSLAY_ERR_CALLBACK_FAILURE) {
      ws->peer_gone = 1;
    }
    if (ws->heard) {
      ws->ping_out = 0;
      if (t->ctx->keep_alive_timeout_ms > 0) list_at(&t->quiet, &ws->quiet, now);
    }
    take_requests(ws); /* what the message events queued goes out in this turn */
  }
  ws->moved = 0;
  {
    /* Writes hold the lock: a message another thread sends straight to the
     * socket never comes between the bytes of a frame. */
    MutexLock lock(&ws->lock);
    ws->wire_idle = 0;
    if (!ws->peer_gone && output_pending(conn)) {
      /* The rest of the 101, or of a frame, goes before any frame. */
      int before = conn->out.length - conn->out.sent;
      if (send_pending(conn) == -1) ws->peer_gone = 1;
      ws->moved = conn->out.length - conn->out.sent != before;
    }
    if (w != nullptr && !ws->peer_gone && !output_pending(conn) && wslay_event_want_write(w) &&
        !send_frames(ws))
      ws->peer_gone = 1;
  }
  int want_write = !ws->peer_gone && (output_pending(conn) || wslay_event_want_write(w));
  int want_read = !ws->peer_gone && wslay_event_want_read(w);
  if (!want_read && !want_write) {
    end_record(ws);
    return;
  }
  int events = (want_read ? (int)EPOLLIN : 0) | (want_write ? (int)EPOLLOUT : 0);
  if (events != ws->events && t->epoll_fd >= 0) {
    struct epoll_event ev;
    ev.events = (uint32_t)events;
    ev.data.ptr = ws;
    epoll_ctl(t->epoll_fd, EPOLL_CTL_MOD, conn->client.handle, &ev);
    ws->events = events;
  }
  int close_wait = wslay_event_get_close_sent(w) && want_read;
  if (t->ctx->io_timeout_ms > 0) {
    if (!want_write && !close_wait)
      unlist(&t->stalled, &ws->stalled);
    else if (!ws->stalled.listed || ws->moved)
      list_at(&t->stalled, &ws->stalled, now);
  }
  list_at(&t->warm, &ws->warm, now);
  int closing =
      ws->close_queued || !wslay_event_get_read_enabled(w) || wslay_event_get_close_sent(w);
  size_t held = wslay_event_get_queued_msg_length(w) + (size_t)(conn->out.length - conn->out.sent);
  MutexLock lock(&ws->lock);
  ws->in_wslay = held;
  if (closing) ws->closing = 1;
  ws->wire_idle = !want_write && !ws->closing && conn->ssl == nullptr && ws->first == nullptr;
}

/* The close code of the close event: the engine's own, else the peer's,
 * else the one wslay sent for a fault it found, else 1006. */
static int close_code_of(const struct websocket *ws) {
  if (ws->engine_code != 0) return ws->engine_code;
  if (ws->peer_code != 0) return ws->peer_code;
  if (ws->sent_code != 0 && !ws->app_closed) return ws->sent_code;
  return WSLAY_CODE_ABNORMAL_CLOSURE;
}

static void finish(struct websocket *ws) {
  struct websocket_thread *t = ws->owner;
  struct mg_connection *conn = ws->conn;
  if (ws->wslay != nullptr) {
    if (wslay_event_get_close_received(ws->wslay))
      ws->peer_code = wslay_event_get_status_code_received(ws->wslay);
    if (wslay_event_get_close_sent(ws->wslay))
      ws->sent_code = wslay_event_get_status_code_sent(ws->wslay);
    wslay_event_context_free(ws->wslay);
    ws->wslay = nullptr;
  }
  {
    MutexLock lock(&ws->lock);
    ws->ended = ws->closing = 1;
    ws->wire_idle = 0;
    for (struct queued_message *m = ws->first, *next; m != nullptr; m = next) {
      next = m->next;
      free(m);
    }
    ws->first = ws->last = nullptr;
    ws->queued = ws->in_wslay = 0;
  }
  unlist(&t->quiet, &ws->quiet);
  unlist(&t->stalled, &ws->stalled);
  unlist(&t->warm, &ws->warm);
  if (ws->events != 0) epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, conn->client.handle, nullptr);
  ws->events = 0;
  end_connection(conn);
  uncount_connection(t->ctx);
  free(ws->input);
  ws->input = nullptr;
  set_phase(ws, WS_ENDED);
  const char *reason = ws->peer_reason != nullptr ? ws->peer_reason : "";
  struct mg_websocket_message message = {MG_WEBSOCKET_CLOSE, close_code_of(ws), reason,
                                         ws->peer_reason_length};
  deliver(ws, EVENT_WEBSOCKET_CLOSE, &message);
}

static void end_record(struct websocket *ws) {
  finish(ws);
  free_if_done(ws);
}

/* ---- the thread -------------------------------------------------------- */

static int next_wait_ms(const struct websocket_thread *t, int64_t now) {
  int64_t quiet = first_due(&t->quiet, t->ctx->keep_alive_timeout_ms);
  int64_t stalled = first_due(&t->stalled, t->ctx->io_timeout_ms);
  int64_t warm = first_due(&t->warm, WSLAY_KEPT_MS);
  int64_t due = quiet < stalled ? quiet : stalled;
  if (warm < due) due = warm;
  if (due == INT64_MAX) return -1;
  return due <= now ? 0 : due - now < INT_MAX ? (int)(due - now) : INT_MAX;
}

static void expire(struct websocket_thread *t, int64_t now) {
  const struct mg_context *ctx = t->ctx;
  while (t->stalled.first != nullptr && first_due(&t->stalled, ctx->io_timeout_ms) <= now) {
    struct websocket *ws = t->stalled.first->ws;
    ws->engine_code = WSLAY_CODE_ABNORMAL_CLOSURE;
    end_record(ws);
  }
  while (t->quiet.first != nullptr && first_due(&t->quiet, ctx->keep_alive_timeout_ms) <= now) {
    struct websocket *ws = t->quiet.first->ws;
    if (ws->ping_out) {
      ws->engine_code = WSLAY_CODE_ABNORMAL_CLOSURE;
      end_record(ws);
      continue;
    }
    ws->ping_out = 1;
    list_at(&t->quiet, &ws->quiet, now);
    if (ws->wslay == nullptr) {
      /* Between frames: written as it is, without a context. */
      MutexLock lock(&ws->lock);
      ws->wire_idle = 0;
      if (!hand_over_output(ws->conn, empty_ping, sizeof empty_ping, 1)) ws->peer_gone = 1;
    } else {
      struct wslay_event_msg ping = {WSLAY_PING, nullptr, 0};
      wslay_event_queue_msg(ws->wslay, &ping);
    }
    turn(ws, 0, now);
  }
  while (t->warm.first != nullptr && first_due(&t->warm, WSLAY_KEPT_MS) <= now) {
    struct websocket *ws = t->warm.first->ws;
    if (!wslay_idle(ws)) {
      list_at(&t->warm, &ws->warm, now);
      continue;
    }
    unlist(&t->warm, &ws->warm);
    wslay_event_context_free(ws->wslay);
    ws->wslay = nullptr;
  }
}

/* Takes the records of the wake list one at a time (a record woken again
 * meanwhile comes back); gives whether the stop was asked for. */
static int take_woken(struct websocket_thread *t, int64_t now) {
  for (;;) {
    struct websocket *ws;
    int stopping;
    {
      MutexLock lock(&t->lock);
      stopping = t->stopping;
      ws = t->woken;
      if (ws == nullptr) return stopping;
      struct wake_state *k = wake_of(t, ws);
      t->woken = k->next;
      k->next = nullptr;
      k->woken = 0;
      ws->release_seen = k->released;
    }
    if (ws->phase == WS_HANDED)
      adopt(ws, now);
    else
      turn(ws, 0, now);
  }
}

/* The stop: a close frame (1001) for each one open, as far as its socket
 * takes it at once, its close event, and every record freed. */
static void end_all(struct websocket_thread *t) {
  for (struct websocket *ws = t->all; ws != nullptr; ws = ws->all_next) {
    if (ws->phase != WS_OPEN) continue;
    if (wslay_of(ws) != nullptr) {
      wslay_event_queue_close(ws->wslay, WSLAY_CODE_GOING_AWAY, nullptr, 0);
      send_frames(ws);
    }
    ws->engine_code = WSLAY_CODE_GOING_AWAY;
    finish(ws);
  }
  while (t->all != nullptr) free_record(t->all);
}

static void *websocket_thread_main(void *arg) {
  struct websocket_thread *t = static_cast<struct websocket_thread *>(arg);
  /* Writes to a closed socket fail with EPIPE instead of a signal (TLS too). */
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  struct epoll_event events[EVENTS_PER_WAIT];
  for (;;) {
    int n = epoll_wait(t->epoll_fd, events, EVENTS_PER_WAIT, next_wait_ms(t, monotonic_ms()));
    int64_t now = monotonic_ms();
    for (int i = 0; i < n; i++) {
      struct websocket *ws = static_cast<struct websocket *>(events[i].data.ptr);
      if (ws == nullptr) {
        drain_event(t->wake_fd);
        continue;
      }
      turn(ws, (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, now);
    }
    if (take_woken(t, now)) break;
    expire(t, now);
  }
  end_all(t);
  return nullptr;
}

static struct websocket_thread *new_thread_record(struct mg_context *ctx) {
  struct websocket_thread *t = new (std::nothrow) websocket_thread();
  if (t != nullptr) t->ctx = ctx;
  return t;
}

int start_websockets(struct mg_context *ctx) {
  struct websocket_thread *t = new_thread_record(ctx);
  if (t == nullptr) return 0;
  ctx->websockets = t;
  return make_event_set(&t->epoll_fd, &t->wake_fd, nullptr);
}

void stop_websockets(struct mg_context *ctx) {
  struct websocket_thread *t = ctx->websockets;
  if (t == nullptr) return;
  int started;
  pthread_t thread;
  {
    MutexLock lock(&t->lock);
    t->stopping = 1;
    started = t->started;
    thread = t->thread;
  }
  if (started) {
    signal_event(t->wake_fd);
    pthread_join(thread, nullptr);
  }
  if (t->epoll_fd >= 0) close(t->epoll_fd);
  if (t->wake_fd >= 0) close(t->wake_fd);
  delete t;
  ctx->websockets = nullptr;
}

/* ---- handing over ------------------------------------------------------ */

int websocket_open(struct mg_connection *conn) {
  struct websocket_thread *t = conn->context->websockets;
  if (t == nullptr) return 0;
  if (t->wake_fd >= 0) {
    MutexLock lock(&t->lock);
    if (t->stopping) return 0;
    if (!t->started)
      t->started = pthread_create(&t->thread, nullptr, websocket_thread_main, t) == 0;
    if (!t->started) return 0;
  }
  struct websocket *ws = new (std::nothrow) websocket();
  if (ws == nullptr) return 0;
  ws->conn = conn;
  ws->owner = t;
  conn->websocket = ws;
  return 1;
}

/* p moved along with the text from old_base to new_base, when it points into it. */
static char *rebased(char *p, const char *old_base, size_t length, char *new_base) {
  uintptr_t at = (uintptr_t)p, base = (uintptr_t)old_base;
  return p != nullptr && at >= base && at < base + length ? new_base + (at - base) : p;
}

/* The request stays as the WebSocket's events see it, in one block with
 * the head its text points into: the fields and the header_count headers
 * in use. The table's unused entries, most of a request's 1.1 KiB, would
 * cost every open WebSocket as much again as all the rest. */
int websocket_keep_request(struct mg_connection *conn) {
  struct websocket *ws = conn->websocket;
  size_t head = conn->request_length > 0 ? (size_t)conn->request_length : 0;
  size_t behind = head + (size_t)conn->body.in_buffer;
  size_t data = conn->data_length > 0 ? (size_t)conn->data_length : 0;
  struct mg_request_info *full = conn->request;
  if (full != nullptr) {
    size_t fields = offsetof(struct mg_request_info, headers) +
                    (size_t)full->header_count * sizeof(struct mg_header);
    char *block = static_cast<char *>(malloc(fields + head));
    if (block == nullptr) return 0;
    memcpy(block, full, fields);
    char *text = block + fields;
    if (head > 0) memcpy(text, conn->buffer, head);
    auto *ri = reinterpret_cast<struct mg_request_info *>(block);
    ri->request_method = rebased(ri->request_method, conn->buffer, head, text);
    ri->uri = rebased(ri->uri, conn->buffer, head, text);
    ri->http_version = rebased(ri->http_version, conn->buffer, head, text);
    ri->query_string = rebased(ri->query_string, conn->buffer, head, text);
    for (int i = 0; i < ri->header_count; i++) {
      ri->headers[i].name = rebased(ri->headers[i].name, conn->buffer, head, text);
      ri->headers[i].value = rebased(ri->headers[i].value, conn->buffer, head, text);
    }
    /* remote_user moved along with the fields. */
    free(full);
    conn->request = ri;
  }
  if (data > behind) {
    ws->input_length = data - behind;
    if ((ws->input = static_cast<char *>(malloc(ws->input_length))) == nullptr) return 0;
    memcpy(ws->input, conn->buffer + behind, ws->input_length);
  }
  conn->data_length = 0;
  return 1;
}

void websocket_hand_over(struct mg_connection *conn) { wake(conn->websocket, 0); }

int websocket_serve_input(struct mg_connection *conn) {
  struct mg_context *ctx = conn->context;
  if (ctx->websockets == nullptr && (ctx->websockets = new_thread_record(ctx)) == nullptr) return 0;
  if (!websocket_open(conn)) return 0;
  struct websocket *ws = conn->websocket;
  ctx->connection_count.fetch_add(1);
  if (!websocket_keep_request(conn)) conn->out.failed = 1;
  struct websocket_thread *t = ctx->websockets;
  adopt(ws, monotonic_ms());
  /* Sends of the callback put it on the wake list, taken here as the
   * thread would. */
  take_woken(t, monotonic_ms());
  while (ws->phase == WS_OPEN) {
    turn(ws, 1, monotonic_ms());
    take_woken(t, monotonic_ms());
  }
  int peer_code = ws->peer_code;
  free_record(ws);
  return peer_code;
}

/* ---- the application's calls ------------------------------------------ */

const struct mg_websocket_message *mg_websocket_message(const struct mg_connection *conn) {
  return conn != nullptr && conn == delivered_to ? delivered : nullptr;
}

/* A message of opcode for the queue: the bytes of data and then of more. */
static struct queued_message *new_queued(int opcode, const void *data, size_t len, const void *more,
                                         size_t more_len) {
  struct queued_message *m =
      static_cast<struct queued_message *>(malloc(sizeof(struct queued_message) + len + more_len));
  if (m == nullptr) return nullptr;
  m->next = nullptr;
  m->opcode = opcode;
  m->length = len + more_len;
  if (len > 0) memcpy(m + 1, data, len);
  if (more_len > 0) memcpy((char *)(m + 1) + len, more, more_len);
  return m;
}

static void append_queued(struct websocket *ws, struct queued_message *m) REQUIRES(ws->lock) {
  if (ws->last != nullptr)
    ws->last->next = m;
  else
    ws->first = m;
  ws->last = m;
}

/* A small message to a WebSocket whose thread holds nothing for the peer
 * goes to the socket at once, from the sender's thread: the WebSocket
 * thread's wake-up is the larger part of a round trip. What the socket does
 * not take is queued for the thread to send first (the output is the
 * thread's). Gives 0 when it did not go so (the message is then queued as
 * any other). */
static int send_straight(struct websocket *ws, int opcode, const void *data, size_t len) {
  if (len > DIRECT_SEND_LIMIT) return 0;
  char frame[DIRECT_SEND_LIMIT + 4];
  int head = len < 126 ? 2 : 4;
  frame[0] = (char)(0x80 | opcode); /* the last frame of its message */
  if (head == 2) {
    frame[1] = (char)len;
  } else {
    frame[1] = 126;
    frame[2] = (char)(len >> 8);
    frame[3] = (char)len;
  }
  if (len > 0) memcpy(frame + head, data, len);
  struct mg_connection *conn = ws->conn;
  int total = head + (int)len;
  {
    MutexLock lock(&ws->lock);
    if (!ws->wire_idle || ws->first != nullptr || ws->closing || ws->ended) return 0;
    int n = conn->io->write_now(conn, frame, total, 0);
    if (n == total) return 1;
    int done = n > 0 ? n : 0;
    struct queued_message *rest =
        new_queued(RAW_BYTES, frame + done, (size_t)(total - done), nullptr, 0);
    /* Without room for the rest the stream is broken: its end tells the peer. */
    if (rest == nullptr) {
      shutdown(conn->client.handle, SHUT_RDWR);
    } else {
      append_queued(ws, rest);
      ws->queued += rest->length;
    }
    ws->wire_idle = 0;
  }
  wake(ws, 0);
  return 1;
}

int mg_websocket_send(struct mg_connection *conn, int opcode, const void *data, size_t len) {
  struct websocket *ws = conn != nullptr ? conn->websocket : nullptr;
  if (ws == nullptr || (opcode != MG_WEBSOCKET_TEXT && opcode != MG_WEBSOCKET_BINARY &&
                        (opcode != MG_WEBSOCKET_PING || len > PING_LIMIT)))
    return 0;
  size_t limit = (size_t)conn->context->websocket_queue_size;
  if (len > limit) return 0;
  if (send_straight(ws, opcode, data, len)) return 1;
  struct queued_message *m = new_queued(opcode, data, len, nullptr, 0);
  if (m == nullptr) return 0;
  {
    MutexLock lock(&ws->lock);
    if (ws->closing || ws->ended || ws->queued + ws->in_wslay + len > limit) {
      free(m);
      return 0;
    }
    append_queued(ws, m);
    ws->queued += len;
  }
  wake(ws, 0);
  return 1;
}

/* The codes a close frame may carry (RFC 6455 7.4), 0 for none. */
static int valid_close_code(int code) {
  return code == 0 || (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

int mg_websocket_close(struct mg_connection *conn, int code, const char *reason) {
  struct websocket *ws = conn != nullptr ? conn->websocket : nullptr;
  if (ws == nullptr || !valid_close_code(code)) return 0;
  size_t length = reason != nullptr && code != 0 ? strlen(reason) : 0;
  if (length > REASON_LIMIT) length = REASON_LIMIT;
  /* The payload of the close frame: the code in network order, then the reason. */
  const unsigned char code_bytes[2] = {(unsigned char)(code >> 8), (unsigned char)code};
  struct queued_message *m =
      new_queued(MG_WEBSOCKET_CLOSE, code_bytes, code != 0 ? 2 : 0, reason, length);
  if (m == nullptr) return 0;
  {
    MutexLock lock(&ws->lock);
    if (ws->closing || ws->ended) {
      free(m);
      return 0;
    }
    ws->closing = 1;
    append_queued(ws, m);
  }
  wake(ws, 0);
  return 1;
}

void mg_websocket_release(struct mg_connection *conn) {
  if (conn != nullptr && conn->websocket != nullptr) wake(conn->websocket, 1);
}
