/*
 * listener.cpp: the Lua direct object of class "ZoHttpServer". It starts and
 * stops one engine context, exposes its request queue and port, and finishes
 * deferred replies on connections held in async slots. Runs on the host's
 * main thread; the engine side is request_callback.cpp, the WebSocket
 * methods are in websocket.cpp.
 */
#include <limits.h>
#include <unistd.h>

#include <new>

#include "listener.h"

static void close_claimed_slots(Listener *self);
static void release_queue_and_action(Listener *self);
static void stop_engine(Listener *self);
static int listener_willStopServer(void *payload, lua_State *L);
static int listener_stopServer(void *payload, lua_State *L);
static int listener_sendAsyncResponse(void *payload, lua_State *L);
static int listener_startServer(void *payload, lua_State *L);
static int listener_setAllowedLists(void *payload, lua_State *L);
static int listener_gc(void *payload, lua_State *L);
static int listener_requestQueue(void *payload, lua_State *L);
static int listener_dynamic_port(void *payload, lua_State *L);

static const ZoDirectMethod listener_methods[] = {
    {"willStopServer", listener_willStopServer},
    {"stopServer", listener_stopServer},
    {"sendAsyncResponse", listener_sendAsyncResponse},
    {"startServer", listener_startServer},
    {"setAllowedLists", listener_setAllowedLists},
    {"acceptWebSocket", listener_acceptWebSocket},
    {"sendWebSocket", listener_sendWebSocket},
    {"closeWebSocket", listener_closeWebSocket},
    {"releaseWebSocket", listener_releaseWebSocket},
    {"__gc", listener_gc},
    {nullptr, nullptr},
};

static const ZoDirectProperty listener_properties[] = {
    {"requestQueue", listener_requestQueue, nullptr},
    {"dynamic_port", listener_dynamic_port, nullptr},
    {nullptr, nullptr, nullptr},
};

static const ZoDirectClass listener_class = {
    "ZoHttpServer",
    sizeof(Listener *),
    listener_methods,
    listener_properties,
};

/* The payload is one pointer to the record; it is null once collected. */
Listener *listener_check(void *payload, lua_State *L) {
  Listener *self = *static_cast<Listener **>(payload);
  if (self == nullptr) ZoLua_throwProgramError(L, "Assertion failed: self != 0");
  return self;
}

/* After mg_stop no worker holds a connection any more: every connection
 * still in a claimed slot (waiting, or deferred by the marker) is closed
 * here, so that its client sees the end instead of a hang. */
static void close_claimed_slots(Listener *self) {
  for (long long i = 0; listener_slot(self, i) != nullptr; i++) {
    struct mg_connection *conn = listener_take_slot(self, i);
    if (conn != nullptr) mg_close_detached_connection(conn);
  }
}

/* The stop flag goes up before mg_stop even when the caller forgot it:
 * otherwise the waiting workers would never return and mg_stop would hang.
 * mg_stop queues the close events of the open WebSockets and frees every
 * WebSocket record: none may be named to the engine any more. */
static void stop_engine(Listener *self) {
  if (self->server == nullptr) return;
  self->stop_flag.store(1);
  mg_stop(self->server);
  self->server = nullptr;
  self->websockets.clear();
  close_claimed_slots(self);
  release_queue_and_action(self);
}

/* Once no worker can queue a request or trigger the action any more. Letting
 * the action go now, not at collection, lets the host see that nothing is
 * pending. */
static void release_queue_and_action(Listener *self) {
  ZoTransitQueue_release(self->request_queue);
  self->request_queue = nullptr;
  ZoMainThreadAction_release(self->action);
  self->action = nullptr;
}

static int listener_willStopServer(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  self->stop_flag.store(1);
  return 0;
}

static int listener_stopServer(void *payload, lua_State *L) {
  stop_engine(listener_check(payload, L));
  return 0;
}

static int listener_sendAsyncResponse(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  lua_Integer index = ZoLua_checkInteger(L, 2);
  size_t len = 0;
  const char *text = ZoLua_checkString(L, 3, &len);
  struct mg_connection *conn = listener_take_slot(self, index);
  if (conn == nullptr)
    ZoLua_throwProgramError(L, "Assertion failed: (1 == _InterlockedCompareExchange( (volatile "
                               "long*) ( &self->async_connections[ asyncIndex ].inUse ), 0, 1 ))");
  /* The engine sends what the client does not take at once: the main
   * thread never waits for a slow one. */
  mg_hand_back(conn, text, len, listener_reply_keeps_connection(text, len));
  return 0;
}

static int listener_startServer(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  const char *ports = ZoLua_optString(L, 2, "127.0.0.1:0", nullptr);
  const char *ssl_certificate = ZoLua_optString(L, 5, "", nullptr);
  const char *access_control_list = ZoLua_optString(L, 6, "", nullptr);
  const char *allowed_hosts = ZoLua_optString(L, 7, "", nullptr);
  const char *allowed_origins = ZoLua_optString(L, 8, "", nullptr);
  const char *max_body_size = ZoLua_optString(L, 9, "16777216", nullptr);
  const char *workers = ZoLua_optString(L, 10, "2", nullptr);
  if (self->server != nullptr || self->stop_flag.load())
    ZoLua_throwProgramError(L, "Assertion failed: self->server == 0 && self->stop_flag == 0");
  if (!listener_guard_set_lists(self, allowed_hosts, allowed_origins))
    ZoLua_throwProgramError(L, "Assertion failed: the allow-lists were copied");
  ZoMainThreadAction *action = ZoMainThreadAction_copy(L, 4);

  const char *options[17];
  int n = 0;
  options[n++] = "listening_ports";
  options[n++] = ports;
  options[n++] = "num_threads";
  options[n++] = workers;
  options[n++] = "enable_keep_alive";
  options[n++] = "yes";
  options[n++] = "max_body_size";
  options[n++] = max_body_size;
  /* The folder the engine's default root "." names, spelled absolute: every
   * request's folder password lookup is then kept by the engine, not made
   * again with two stats. */
  char root[PATH_MAX];
  if (getcwd(root, sizeof root) != nullptr) {
    options[n++] = "document_root";
    options[n++] = root;
  }
  if (access_control_list[0] != '\0') {
    options[n++] = "access_control_list";
    options[n++] = access_control_list;
  }
  if (ssl_certificate[0] != '\0') {
    options[n++] = "ssl_certificate";
    options[n++] = ssl_certificate;
  }
  options[n] = nullptr;

  self->action = action;
  self->request_queue = ZoTransitQueue_createQueue(1);
  self->server = mg_start(listener_request_callback, self, options);
  if (self->server == nullptr) {
    release_queue_and_action(self);
    ZoLua_throwProgramError(L, "Assertion failed: self->server");
  }
  lua_pushboolean(L, 1);
  self->dynamic_port = mg_get_dynamic_client_port(self->server);
  lua_pushnumber(L, self->dynamic_port);
  return 2;
}

/* The guard's lists may change while the server runs: workers read them
 * under the record's guard_lock. */
static int listener_setAllowedLists(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  const char *allowed_hosts = ZoLua_optString(L, 2, "", nullptr);
  const char *allowed_origins = ZoLua_optString(L, 3, "", nullptr);
  if (!listener_guard_set_lists(self, allowed_hosts, allowed_origins))
    ZoLua_throwProgramError(L, "Assertion failed: the allow-lists were copied");
  return 0;
}

static int listener_gc(void *payload, lua_State *L) {
  (void)L;
  Listener **handle = static_cast<Listener **>(payload);
  Listener *self = *handle;
  if (self == nullptr) return 0;
  stop_engine(self);
  if (self->action != nullptr) ZoMainThreadAction_release(self->action);
  listener_free_slots(self);
  listener_guard_free_lists(self);
  delete self;
  *handle = nullptr;
  return 0;
}

static int listener_requestQueue(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  if (self->request_queue == nullptr) return 0;
  ZoTransitQueue_pushQueue_L(L, self->request_queue);
  return 1;
}

static int listener_dynamic_port(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  lua_pushinteger(L, self->dynamic_port);
  return 1;
}

extern "C" ZO_EXPORT int ZoHttpServer_createListener_L(lua_State *L) {
  Listener **handle =
      static_cast<Listener **>(ZoDirectObject_checkPushAllocToLua(L, &listener_class));
  if (handle == nullptr) ZoLua_throwProgramError(L, "Assertion failed: vselfHandle != 0");
  Listener *self = new (std::nothrow) Listener();
  if (self == nullptr) ZoLua_throwProgramError(L, "Assertion failed: self != 0");
  *handle = self;
  return 1;
}
