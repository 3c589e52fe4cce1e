/*
 * listener.h: the listener record shared by the Lua object (listener.cpp) and
 * the engine's request callback (request_callback.cpp).
 *
 * A listener runs one engine context and hands its requests to Lua on the
 * host's main thread, and its WebSockets' messages too (websocket.cpp).
 * Ownership: the record belongs to its Lua object and is freed when the
 * object is collected, after its engine has been stopped.
 */
#ifndef LISTENER_LISTENER_H
#define LISTENER_LISTENER_H

#include <atomic>
#include <unordered_set>

#include "engine.h"
#include "locks.h"
#include "zo_runtime.h"

/* Slots come in blocks of 24, made when every earlier one is in use, so that
 * any number of requests can wait for a deferred reply without holding a
 * worker. A block, once made, stays until the listener is freed: a slot's
 * address never changes while other threads may be reading it. */
enum { LISTENER_SLOT_BLOCK = 24, LISTENER_SLOT_BLOCKS = 1024 };

/* A claimed slot lets a request outlive its worker thread: its connection
 * stays detached until its reply or the stop finishes it. Whoever moves
 * `inUse` from 1 to 3 owns the connection from then on, and frees the slot
 * (0) once it has read the connection and the reply queue: a worker may
 * claim it again at once. */
struct AsyncSlot {
  std::atomic<int> inUse; /* 0 free, 2 being claimed, 1 claimed, 3 being taken */
  std::atomic<struct mg_connection *> connection;
  /* The request's reply queue, one reference held while claimed; its first
   * string is taken for the connection (take_reply). */
  std::atomic<ZoTransitQueue *> reply;
};

struct Listener {
  struct mg_context *server;     /* null before start and after stop */
  int dynamic_port;              /* 0 before start */
  ZoMainThreadAction *action;    /* fired when a request comes to an empty queue */
  ZoTransitQueue *request_queue; /* null before start and after stop */
  /* Slot i is slot_blocks[i / LISTENER_SLOT_BLOCK][i % LISTENER_SLOT_BLOCK];
   * blocks are filled in from the front and published once, by
   * compare-exchange from null. */
  std::atomic<AsyncSlot *> slot_blocks[LISTENER_SLOT_BLOCKS];
  std::atomic<int> stop_flag; /* set by willStopServer, never cleared */
  /* The application's allow-lists of the guard (request_guard.cpp): names
   * and origins, lower case, separated by commas; null for none. Replaced
   * by the main thread while workers read them. */
  Mutex guard_lock;
  char *allowed_hosts GUARDED_BY(guard_lock);
  char *allowed_origins GUARDED_BY(guard_lock);
  /* The accepted WebSockets whose records are not released yet. Lua names
   * one by its record's address (websocket.cpp); only the main thread uses
   * the set, so an address that is not in it is never given to the engine. */
  std::unordered_set<struct mg_connection *> websockets;
};

/* The 11 bytes that defer a reply: "async", a zero byte, "async". */
extern const char listener_async_marker[11];

/* The record of the Lua object's payload; raises when it was collected. */
Listener *listener_check(void *payload, lua_State *L);

/* The slot of async number `index`, or null when there is none. */
AsyncSlot *listener_slot(Listener *self, long long index);

/* Frees the slot blocks; no thread may use the record any more. */
void listener_free_slots(Listener *self);

/* Puts a request or a note on the request queue, and fires the action
 * only when the queue was empty: each firing drains the queue. */
void listener_post(Listener *self, ZoTransitCargo *cargo);

/* The callback given to mg_start, with the record as its callback data.
 * Runs on engine worker threads; never runs Lua. */
void *listener_request_callback(enum mg_event event, struct mg_connection *conn,
                                struct mg_request_info *info);

/* Takes the connection of a claimed slot, once: null when the slot is not
 * claimed (never, or answered already). The slot is free again, and its
 * reply queue no longer hands its first text to the engine. */
struct mg_connection *listener_take_slot(Listener *self, long long index);

/* A WebSocket event (message or close) on the engine's WebSocket thread:
 * queued for the main thread as the requests are. */
void listener_queue_websocket_event(Listener *self, struct mg_connection *conn);

/* The WebSocket methods of the Lua object (websocket.cpp). */
int listener_acceptWebSocket(void *payload, lua_State *L);
int listener_sendWebSocket(void *payload, lua_State *L);
int listener_closeWebSocket(void *payload, lua_State *L);
int listener_releaseWebSocket(void *payload, lua_State *L);

/* Replaces the guard's allow-lists with copies of the texts (host names and
 * origins separated by commas, already in lower case). Gives 0 when no copy
 * could be made; the lists are then unchanged. */
int listener_guard_set_lists(Listener *self, const char *hosts, const char *origins);

/* Frees the allow-lists; no worker may read them any more. */
void listener_guard_free_lists(Listener *self);

/* Decides on a request before anything of it goes to Lua. Gives 1 when it
 * goes on, with *cors_origin the Origin of an allowed other origin (its
 * answer carries Access-Control-Allow-Origin) or null; gives 0 when the
 * guard has answered it itself: refused with 403, or a preflight of an
 * allowed origin answered 204. */
int listener_guard_request(Listener *self, struct mg_connection *conn,
                           const struct mg_request_info *info, const char **cors_origin);

/* What one Connection header's token list says: -1 for "close" (which
 * ends the connection whatever else is said), 1 for "keep-alive", else 0. */
int listener_connection_tokens(const char *value, size_t len);
/* Whether a reply text keeps its connection for the next request: its
 * head (up to the first empty line) has a Connection header with the token
 * keep-alive and none with close. Texts that do not say so may end with the
 * connection (they need not tell their length). */
int listener_reply_keeps_connection(const char *text, size_t len);

#endif /* LISTENER_LISTENER_H */
