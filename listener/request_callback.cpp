/*
 * request_callback.cpp: the engine callback of a listener. On a worker thread
 * it copies the request and its body into a cargo table for the Lua side,
 * claims an async slot and leaves the connection detached: the worker goes
 * back to other clients at once. The first text Lua puts on the request's
 * own reply queue goes to the engine on the thread that put it
 * (take_reply); the async marker leaves the request to sendAsyncResponse.
 * A request that finds no slot free waits on its worker for the reply, as
 * all did once. An upgrade to a WebSocket goes to Lua the same way, without
 * a reply queue: the main thread accepts or answers it from its slot. No
 * Lua runs here.
 */
#include <arpa/inet.h>
#include <sched.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "listener.h"

const char listener_async_marker[11] = {'a', 's', 'y', 'n', 'c', '\0', 'a', 's', 'y', 'n', 'c'};

/* Bodies are read in pieces of at most this size into one buffer. */
static const int kBodyPiece = 1 << 20;
/* A declared length above this is not allocated at all. */
static const long long kMaxBody = INT_MAX;
/* How long a waiting worker sleeps before it looks at the stop flag again. */
static const double kReplyWaitSeconds = 0.2;
/* How often a worker looks for the reply before it sleeps on the queue;
 * each look yields the processor once, and 64 take some 40 microseconds
 * when no other thread wants it. */
static const int kReplyLooks = 64;

/* An upgrade's offered subprotocols beyond this many are left out. */
static const int kMaxProtocols = 32;

enum BodyStatus { BODY_NONE, BODY_PRESENT, BODY_NEGATIVE, BODY_TOO_LARGE };

static BodyStatus declared_body_length(const struct mg_request_info *info, long long *length);
static int read_body(ZoTransitCargo *c, struct mg_connection *conn, long long length);
static int claim_slot(Listener *self, struct mg_connection *conn);
static struct mg_connection *take_slot(AsyncSlot *slot, bool taking);
static void take_reply(void *data, const char *text, size_t len);
static void push_text(ZoTransitCargo *c, const char *key, const char *value);
static ZoTransitCargo *make_request_cargo(const struct mg_request_info *info, ZoTransitQueue *reply,
                                          int extra_pairs, const char *cors_origin);
static void push_protocols(ZoTransitCargo *c, const struct mg_request_info *info);
static void queue_upgrade(Listener *self, struct mg_connection *conn,
                          const struct mg_request_info *info, const char *cors_origin);
static void wait_for_reply(Listener *self, struct mg_connection *conn, ZoTransitQueue *reply);
static void refuse_body(struct mg_connection *conn, int status, const char *why);
static void handle_request(Listener *self, struct mg_connection *conn,
                           const struct mg_request_info *info);

/* The body length comes from the first header whose name begins with
 * "Content-Length" (case-sensitive), and only for a POST:
 *   value = *blank [ "+" / "-" ] *digit   (text after the digits is ignored)
 * Without digits the length is 0. */
static BodyStatus declared_body_length(const struct mg_request_info *info, long long *length) {
  *length = 0;
  if (info->request_method == nullptr || strcmp(info->request_method, "POST") != 0)
    return BODY_NONE;
  const char *value = nullptr;
  for (int i = 0; i < info->header_count; i++) {
    if (strncmp(info->headers[i].name, "Content-Length", 14) == 0) {
      value = info->headers[i].value;
      break;
    }
  }
  if (value == nullptr) return BODY_NONE;
  while (*value == ' ' || *value == '\t') value++;
  bool negative = false;
  if (*value == '+' || *value == '-') negative = *value++ == '-';
  long long n = 0;
  for (; *value >= '0' && *value <= '9'; value++) {
    if (n > kMaxBody) return negative ? BODY_NEGATIVE : BODY_TOO_LARGE;
    n = n * 10 + (*value - '0');
  }
  if (negative && n > 0) return BODY_NEGATIVE;
  if (n > kMaxBody) return BODY_TOO_LARGE;
  *length = n;
  return BODY_PRESENT;
}

/* Reads exactly `length` body bytes into the cargo's "content" string,
 * made in place: the body is in memory once until Lua takes it. Gives 0, or
 * the error reply due: 413 when there is no room for it, 400 when the body
 * ends early. */
static int read_body(ZoTransitCargo *c, struct mg_connection *conn, long long length) {
  ZoTransitCargo_pushString(c, "content");
  if (length == 0) {
    ZoTransitCargo_pushNil(c);
    return 0;
  }
  char *body = ZoTransitCargo_pushStringSpace(c, static_cast<size_t>(length));
  if (body == nullptr) return 413;
  for (long long got = 0; got < length;) {
    long long want = length - got;
    int n = mg_read(conn, body + got, static_cast<size_t>(want < kBodyPiece ? want : kBodyPiece));
    if (n <= 0) return 400;
    got += n;
  }
  return 0;
}

AsyncSlot *listener_slot(Listener *self, long long index) {
  if (index < 0 || index >= (long long)LISTENER_SLOT_BLOCK * LISTENER_SLOT_BLOCKS) return nullptr;
  AsyncSlot *block = self->slot_blocks[index / LISTENER_SLOT_BLOCK].load();
  return block != nullptr ? &block[index % LISTENER_SLOT_BLOCK] : nullptr;
}

void listener_free_slots(Listener *self) {
  for (auto &block : self->slot_blocks) delete[] block.exchange(nullptr);
}

/* The block at `b`, made now when it is missing. Two workers may make it at
 * once: the first to publish wins and the other drops its copy. */
static AsyncSlot *slot_block(Listener *self, int b) {
  AsyncSlot *block = self->slot_blocks[b].load();
  if (block != nullptr) return block;
  AsyncSlot *made = new (std::nothrow) AsyncSlot[LISTENER_SLOT_BLOCK]();
  if (made == nullptr) return nullptr;
  if (self->slot_blocks[b].compare_exchange_strong(block, made)) return made;
  delete[] made;
  return block;
}

/* Gives the index of the first free slot, now claimed for `conn`, or -1
 * when none can be had. The slot reads as claimed only once it holds
 * `conn`: whoever takes it from 1 to 0 must find this connection there, not
 * the one before. */
static int claim_slot(Listener *self, struct mg_connection *conn) {
  for (int b = 0; b < LISTENER_SLOT_BLOCKS; b++) {
    AsyncSlot *block = slot_block(self, b);
    if (block == nullptr) return -1;
    for (int i = 0; i < LISTENER_SLOT_BLOCK; i++) {
      AsyncSlot &slot = block[i];
      int expected = 0;
      if (slot.inUse.compare_exchange_strong(expected, 2)) {
        slot.connection.store(conn);
        slot.inUse.store(1);
        return b * LISTENER_SLOT_BLOCK + i;
      }
    }
  }
  return -1;
}

/* The connection is read only once the slot is ours (3): while it reads 1
 * another taker may free it and a worker claim it for a new one. `taking`:
 * the caller is the reply queue's taker, which is spent already. */
static struct mg_connection *take_slot(AsyncSlot *slot, bool taking) {
  int expected = 1;
  if (!slot->inUse.compare_exchange_strong(expected, 3)) return nullptr;
  struct mg_connection *conn = slot->connection.load();
  ZoTransitQueue *reply = slot->reply.exchange(nullptr);
  slot->inUse.store(0);
  if (reply != nullptr) {
    if (!taking) ZoTransitQueue_takeFirstString(reply, nullptr, nullptr);
    ZoTransitQueue_release(reply);
  }
  return conn;
}

struct mg_connection *listener_take_slot(Listener *self, long long index) {
  AsyncSlot *slot = listener_slot(self, index);
  return slot != nullptr ? take_slot(slot, false) : nullptr;
}

/* The reply queue's first string, on the thread that enqueued it (the main
 * thread): a text is the whole reply, handed to the engine, which sends it
 * without holding this thread; the marker leaves the request to
 * sendAsyncResponse. The enqueuer holds its own reference to the queue, so
 * the slot's may go here. */
static void take_reply(void *data, const char *text, size_t len) {
  if (len == sizeof listener_async_marker && memcmp(text, listener_async_marker, len) == 0) return;
  struct mg_connection *conn = take_slot(static_cast<AsyncSlot *>(data), true);
  if (conn != nullptr) mg_hand_back(conn, text, len, listener_reply_keeps_connection(text, len));
}

static const char *const kTextKeys[] = {"request_method", "uri",         "http_version",
                                        "query_string",   "remote_user", "log_message",
                                        "cors_origin"};

/* A field without a value is left out: the table reads nil for it, and
 * the main thread makes no key for it. */
static void push_text(ZoTransitCargo *c, const char *key, const char *value) {
  if (value == nullptr) return;
  ZoTransitCargo_pushString(c, key);
  ZoTransitCargo_pushString(c, value);
}

/* The request's table but for async_number and the `extra_pairs` pairs
 * (its content, an upgrade's fields), which the caller pushes last. An
 * upgrade has no reply queue. */
static ZoTransitCargo *make_request_cargo(const struct mg_request_info *info, ZoTransitQueue *reply,
                                          int extra_pairs, const char *cors_origin) {
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  const char *texts[] = {info->request_method, info->uri,         info->http_version,
                         info->query_string,   info->remote_user, info->log_message,
                         cors_origin};
  /* queue, remote_ip, remote_port, status_code, is_ssl, headers and
   * async_number are always there. */
  int pairs = 7 + extra_pairs;
  for (const char *text : texts) pairs += text != nullptr;
  ZoTransitCargo_newTable(c, pairs);
  ZoTransitCargo_pushString(c, "queue");
  if (reply != nullptr)
    ZoTransitCargo_pushTransitQueue(c, reply);
  else
    ZoTransitCargo_pushNil(c);
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) push_text(c, kTextKeys[i], texts[i]);

  char ip[INET_ADDRSTRLEN];
  struct in_addr address;
  address.s_addr = htonl(info->remote_ip);
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  push_text(c, "remote_ip", ip);
  ZoTransitCargo_pushString(c, "remote_port");
  ZoTransitCargo_pushNumber(c, info->remote_port);
  ZoTransitCargo_pushString(c, "status_code");
  ZoTransitCargo_pushNumber(c, info->status_code);
  ZoTransitCargo_pushString(c, "is_ssl");
  ZoTransitCargo_pushBoolean(c, info->is_ssl);

  ZoTransitCargo_pushString(c, "headers");
  ZoTransitCargo_newTable(c, info->header_count);
  for (int i = 0; i < info->header_count; i++) {
    ZoTransitCargo_pushString(c, info->headers[i].name);
    ZoTransitCargo_pushString(c, info->headers[i].value);
  }
  return c;
}

int listener_connection_tokens(const char *value, size_t len) {
  int says = 0;
  for (const char *p = value, *end = value + len; p < end;) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) p++;
    const char *token = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != ',') p++;
    size_t n = (size_t)(p - token);
    if (n == 5 && strncasecmp(token, "close", n) == 0) return -1;
    if (n == 10 && strncasecmp(token, "keep-alive", n) == 0) says = 1;
  }
  return says;
}

/* Connection = #token, in any number of headers, as the engine reads a
 * request's. */
int listener_reply_keeps_connection(const char *text, size_t len) {
  const char *head_end = static_cast<const char *>(memmem(text, len, "\r\n\r\n", 4));
  if (head_end == nullptr) return 0;
  int keep = 0;
  for (const char *line = text; line < head_end;) {
    const char *end = static_cast<const char *>(memchr(line, '\r', head_end + 2 - line));
    if (end - line > 11 && strncasecmp(line, "Connection:", 11) == 0) {
      int says = listener_connection_tokens(line + 11, (size_t)(end - line - 11));
      if (says < 0) return 0;
      keep = keep || says > 0;
    }
    line = end + 2;
  }
  return keep;
}

/* For a request without a slot: waits on the reply queue, waking every
 * 0.2 s to look at the stop flag, until a text comes, and hands it to the
 * engine. Nothing could finish the connection later, so the marker is
 * passed over. */
static void wait_for_reply(Listener *self, struct mg_connection *conn, ZoTransitQueue *reply) {
  /* A reply usually comes within tens of microseconds: looking for it a
   * few times first, yielding the processor in between, spares this worker
   * a sleep and the main thread the system call that wakes it. */
  for (int i = 0; i < kReplyLooks && ZoTransitQueue_count(reply) == 0; i++) sched_yield();
  for (;;) {
    ZoTransitString *s = ZoTransitQueue_dequeueCopyOfString(reply, kReplyWaitSeconds);
    if (s == nullptr) {
      if (self->stop_flag.load()) return;
      continue;
    }
    size_t len = 0;
    const char *text = ZoTransitQueue_stringToCString(s, &len);
    bool marker =
        len == sizeof listener_async_marker && memcmp(text, listener_async_marker, len) == 0;
    if (!marker) mg_hand_back(conn, text, len, listener_reply_keeps_connection(text, len));
    ZoTransitQueue_releaseString(s);
    if (!marker) return;
  }
}

/* A body that cannot be trusted is answered here and never reaches Lua. */
static void refuse_body(struct mg_connection *conn, int status, const char *why) {
  if (status == 413)
    mg_send_error_reply(conn, 413, "Request Entity Too Large", why);
  else
    mg_send_error_reply(conn, 400, "Bad Request", why);
}

/* The protocols the client offers, in its order, as the list
 * "websocketProtocols" (the first kMaxProtocols of them):
 *   Sec-WebSocket-Protocol = 1#token   (in any number of headers) */
static void push_protocols(ZoTransitCargo *c, const struct mg_request_info *info) {
  static const char kSeparators[] = " \t,";
  const char *start[kMaxProtocols];
  size_t length[kMaxProtocols];
  int count = 0;
  for (int i = 0; i < info->header_count; i++) {
    if (strcasecmp(info->headers[i].name, "Sec-WebSocket-Protocol") != 0) continue;
    for (const char *p = info->headers[i].value; count < kMaxProtocols;) {
      p += strspn(p, kSeparators);
      size_t len = strcspn(p, kSeparators);
      if (len == 0) break;
      start[count] = p;
      length[count++] = len;
      p += len;
    }
  }
  ZoTransitCargo_pushString(c, "websocketProtocols");
  ZoTransitCargo_newTable(c, count);
  for (int i = 0; i < count; i++) {
    ZoTransitCargo_pushNumber(c, i + 1);
    ZoTransitCargo_pushLString(c, start[i], length[i]);
  }
}

/* The worker does not wait for Lua here: the main thread takes the
 * connection from its slot to accept it, or to answer it as a long pull.
 * Without a slot nothing could take it, so it is refused at once. */
static void queue_upgrade(Listener *self, struct mg_connection *conn,
                          const struct mg_request_info *info, const char *cors_origin) {
  int slot = claim_slot(self, conn);
  if (slot < 0) {
    mg_send_error_reply(conn, 503, "Service Unavailable", "Cannot hold the upgrade");
    return;
  }
  ZoTransitCargo *cargo = make_request_cargo(info, nullptr, 2, cors_origin);
  ZoTransitCargo_pushString(cargo, "upgrade");
  ZoTransitCargo_pushString(cargo, "websocket");
  push_protocols(cargo, info);
  ZoTransitCargo_pushString(cargo, "async_number");
  ZoTransitCargo_pushNumber(cargo, slot);
  mg_detach(conn, 1);
  listener_post(self, cargo);
}

/* The guard (request_guard.cpp) comes first, for upgrades too: what it
 * refuses or answers itself has its body left unread. The body is read
 * before a slot is claimed, so a refused one holds none. */
static void handle_request(Listener *self, struct mg_connection *conn,
                           const struct mg_request_info *info) {
  const char *cors_origin = nullptr;
  if (!listener_guard_request(self, conn, info, &cors_origin)) return;
  if (mg_is_websocket_request(conn)) {
    queue_upgrade(self, conn, info, cors_origin);
    return;
  }
  long long length = 0;
  BodyStatus body_status = declared_body_length(info, &length);
  if (body_status == BODY_NEGATIVE) {
    refuse_body(conn, 400, "Negative Content-Length");
    return;
  }
  if (body_status == BODY_TOO_LARGE) {
    refuse_body(conn, 413, "Content-Length too large");
    return;
  }

  ZoTransitQueue *reply = ZoTransitQueue_createQueue(1);
  ZoTransitCargo *cargo =
      make_request_cargo(info, reply, body_status == BODY_PRESENT ? 2 : 0, cors_origin);
  if (body_status == BODY_PRESENT) {
    int status = read_body(cargo, conn, length);
    if (status != 0) {
      ZoTransitCargo_free(cargo);
      ZoTransitQueue_release(reply);
      refuse_body(conn, status, status == 413 ? "Cannot allocate the body" : "Body ended early");
      return;
    }
    ZoTransitCargo_pushString(cargo, "contentLength");
    ZoTransitCargo_pushNumber(cargo, static_cast<double>(length));
  }
  /* With a slot the worker goes back to other requests at once: the reply
   * that Lua enqueues goes to the engine on the main thread (take_reply). */
  int slot = claim_slot(self, conn);
  ZoTransitCargo_pushString(cargo, "async_number");
  ZoTransitCargo_pushNumber(cargo, slot);
  if (slot >= 0) {
    AsyncSlot *claimed = listener_slot(self, slot);
    ZoTransitQueue_retain(reply);
    claimed->reply.store(reply);
    ZoTransitQueue_takeFirstString(reply, take_reply, claimed);
    mg_detach(conn, 1);
  }
  listener_post(self, cargo);

  if (slot < 0 && !self->stop_flag.load()) wait_for_reply(self, conn, reply);
  ZoTransitQueue_release(reply);
}

void listener_post(Listener *self, ZoTransitCargo *cargo) {
  if (ZoTransitQueue_enqueueAndTellEmpty(self->request_queue, cargo))
    ZoMainThreadAction_trigger(self->action);
}

/* The SSL event comes without a request: only the others name the record. */
void *listener_request_callback(enum mg_event event, struct mg_connection *conn,
                                struct mg_request_info *info) {
  if (event == EVENT_NEW_REQUEST)
    handle_request(static_cast<Listener *>(info->callback_data), conn, info);
  else if (event == EVENT_WEBSOCKET_MESSAGE || event == EVENT_WEBSOCKET_CLOSE)
    listener_queue_websocket_event(static_cast<Listener *>(info->callback_data), conn);
  else
    return nullptr;
  static char handled[] = "yes";
  return handled;
}
