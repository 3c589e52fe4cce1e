/*
 * websocket.cpp: the listener's WebSockets. On the engine's WebSocket
 * thread each message and close event is copied into a cargo for the main
 * thread, on the queue the requests take; on the main thread the Lua
 * object accepts upgrades and sends, closes and releases WebSockets.
 *
 * Lua names a WebSocket by its record's address, a number: the WebSocket
 * thread can tell it without a lookup, and it is unique while the record
 * lives. The record lives until the main thread releases it after its close
 * event, the last event that names it; only then can the address come back
 * for another. The set of accepted records (Listener::websockets) lets
 * only a live address through to the engine.
 */
#include <cstring>
#include <new>

#include "listener.h"

/* Addresses fit a double's 53-bit mantissa. */
static const lua_Number kLargestId = 9007199254740992.0;

static const char kHoldFailure[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: 27\r\n"
                                   "Connection: close\r\n\r\n"
                                   "Cannot hold the WebSocket.\n";

static lua_Number websocket_id(struct mg_connection *conn);
static struct mg_connection *check_websocket(Listener *self, lua_State *L, int idx);

static lua_Number websocket_id(struct mg_connection *conn) {
  return static_cast<lua_Number>(reinterpret_cast<uintptr_t>(conn));
}

/* The live record that the number at idx names, or null (a released one,
 * or no record at all). */
static struct mg_connection *check_websocket(Listener *self, lua_State *L, int idx) {
  lua_Number id = luaL_checknumber(L, idx);
  if (!(id > 0 && id < kLargestId)) return nullptr;
  auto *conn = reinterpret_cast<struct mg_connection *>(static_cast<uintptr_t>(id));
  return self->websockets.count(conn) != 0 ? conn : nullptr;
}

/* A message that cannot be copied is not delivered: the WebSocket ends
 * with 1011 rather than going on with a gap. */
void listener_queue_websocket_event(Listener *self, struct mg_connection *conn) {
  const struct mg_websocket_message *m = mg_websocket_message(conn);
  if (m == nullptr) return;
  bool close = m->opcode == MG_WEBSOCKET_CLOSE;
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 3);
  ZoTransitCargo_pushString(c, "websocket");
  ZoTransitCargo_pushNumber(c, websocket_id(conn));
  ZoTransitCargo_pushString(c, close ? "reason" : "data");
  char *text = ZoTransitCargo_pushStringSpace(c, m->length);
  if (text == nullptr && !close) {
    ZoTransitCargo_free(c);
    mg_websocket_close(conn, 1011, "Cannot hold the message");
    return;
  }
  if (text == nullptr)
    ZoTransitCargo_pushString(c, "");
  else if (m->length > 0)
    memcpy(text, m->data, m->length);
  if (close) {
    ZoTransitCargo_pushString(c, "closeCode");
    ZoTransitCargo_pushNumber(c, m->close_code);
  } else {
    ZoTransitCargo_pushString(c, "binary");
    ZoTransitCargo_pushBoolean(c, m->opcode == MG_WEBSOCKET_BINARY);
  }
  ZoTransitQueue_enqueueAndReleaseCargo(self->request_queue, c);
  ZoMainThreadAction_trigger(self->action);
}

/* listener:acceptWebSocket(asyncNumber [, protocol]): the WebSocket's
 * number; or nil and why, when the engine refused the handshake (it
 * answered the request itself) or the server stopped. The record joins the
 * set before the engine has it: its events may come before this returns. */
int listener_acceptWebSocket(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  lua_Integer index = ZoLua_checkInteger(L, 2);
  const char *protocol = ZoLua_optString(L, 3, nullptr, nullptr);
  if (self->server == nullptr) {
    lua_pushnil(L);
    lua_pushliteral(L, "the server has stopped");
    return 2;
  }
  struct mg_connection *conn = listener_take_slot(self, index);
  if (conn == nullptr)
    ZoLua_throwProgramError(L, "Assertion failed: the upgrade request is waiting for its answer");
  bool held = true;
  try {
    self->websockets.insert(conn);
  } catch (...) {
    held = false;
  }
  if (!held) {
    mg_hand_back(conn, kHoldFailure, sizeof kHoldFailure - 1, 0);
    lua_pushnil(L);
    lua_pushliteral(L, "cannot hold another WebSocket");
    return 2;
  }
  if (!mg_websocket_accept(conn, protocol)) {
    /* The engine answered the fault; the connection is still detached. */
    self->websockets.erase(conn);
    mg_close_detached_connection(conn);
    lua_pushnil(L);
    lua_pushliteral(L, "the handshake is not valid (answered 400 or 426)");
    return 2;
  }
  lua_pushnumber(L, websocket_id(conn));
  return 1;
}

/* listener:sendWebSocket(number, data, kind): kind "text", "binary" or
 * "ping". False when the engine did not queue it (closing, or the queue's
 * bound), or the WebSocket is released. */
int listener_sendWebSocket(void *payload, lua_State *L) {
  static const char *const kKinds[] = {"text", "binary", "ping", nullptr};
  static const int kOpcodes[] = {MG_WEBSOCKET_TEXT, MG_WEBSOCKET_BINARY, MG_WEBSOCKET_PING};
  Listener *self = listener_check(payload, L);
  struct mg_connection *conn = check_websocket(self, L, 2);
  size_t len = 0;
  const char *data = ZoLua_checkString(L, 3, &len);
  int kind = luaL_checkoption(L, 4, nullptr, kKinds);
  lua_pushboolean(L, conn != nullptr && mg_websocket_send(conn, kOpcodes[kind], data, len));
  return 1;
}

/* listener:closeWebSocket(number, code, reason): false when it was closing
 * already, or is released. */
int listener_closeWebSocket(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  struct mg_connection *conn = check_websocket(self, L, 2);
  lua_Integer code = ZoLua_checkInteger(L, 3);
  const char *reason = ZoLua_checkString(L, 4, nullptr);
  if (code < 0 || code > 4999) luaL_argerror(L, 3, "a close code from 0 to 4999 expected");
  lua_pushboolean(L, conn != nullptr && mg_websocket_close(conn, static_cast<int>(code), reason));
  return 1;
}

/* listener:releaseWebSocket(number): once its close event was handled;
 * nothing for a number released already. */
int listener_releaseWebSocket(void *payload, lua_State *L) {
  Listener *self = listener_check(payload, L);
  struct mg_connection *conn = check_websocket(self, L, 2);
  if (conn == nullptr) return 0;
  self->websockets.erase(conn);
  mg_websocket_release(conn);
  return 0;
}
