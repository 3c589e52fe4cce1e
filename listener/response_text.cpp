/*
 * response_text.cpp: the text of a ZoHttpServer response (its
 * HttpResponse:serialize), made in one call from the response's fields:
 * the status line, the defaults the handler left out (each missing one of
 * Date, Server, Connection, Content-Type and Content-Length, the last of
 * them first), the handler's headers in their order, the CORS pair for an
 * allowed other origin, the empty line and the body. The pieces go on the
 * Lua stack and are joined once: no table or partial string is made for a
 * request. Runs on the main thread, called from Lua.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "listener.h"

struct StatusText {
  int status;
  const char *text;
};

static const StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

/* The defaults in the order they are listed; the missing ones go in front
 * of the handler's headers in the reverse order. */
enum { DEFAULT_DATE, DEFAULT_SERVER, DEFAULT_CONNECTION, DEFAULT_TYPE, DEFAULT_LENGTH, DEFAULTS };
static const char *const kDefaultNames[DEFAULTS] = {"Date", "Server", "Connection", "Content-Type",
                                                    "Content-Length"};
static const char kCorsName[] = "Access-Control-Allow-Origin";

/* The standard reason text of the status at idx, or null. */
static const char *status_text(lua_State *L, int idx) {
  if (lua_type(L, idx) != LUA_TNUMBER) return nullptr;
  lua_Number n = lua_tonumber(L, idx);
  for (const StatusText &s : kStatusTexts)
    if (s.status == n) return s.text;
  return nullptr;
}

/* Pushes response[key] (a field of the instance or nothing: the class has
 * no such member), and when it is nil or false sets the field to
 * `standard` first, as `self.key or standard` does. */
static void field_or(lua_State *L, int response, const char *key, const char *standard) {
  lua_pushstring(L, key);
  lua_pushvalue(L, -1);
  lua_rawget(L, response);
  if (lua_toboolean(L, -1)) {
    lua_remove(L, -2);
    return;
  }
  lua_pop(L, 1);
  lua_pushstring(L, standard);
  lua_pushvalue(L, -1);
  lua_insert(L, -3);
  lua_rawset(L, response);
}

/* Whether the request lets its connection stay for the next one, as the
 * engine reads it: HTTP/1.1 unless a Connection header has the token
 * "close", HTTP/1.0 only with "keep-alive". */
static bool request_keeps_connection(lua_State *L, int message) {
  lua_getfield(L, message, "http_version");
  const char *version = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
  bool keep = strcmp(version, "1.1") == 0;
  lua_pop(L, 1);
  lua_getfield(L, message, "headers");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return keep;
  }
  int headers = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, headers) != 0) {
    size_t len = 0, value_len = 0;
    const char *name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
    const char *value = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &value_len) : nullptr;
    if (name != nullptr && value != nullptr && len == 10 && strcasecmp(name, "connection") == 0) {
      int says = listener_connection_tokens(value, value_len);
      if (says < 0) {
        lua_pop(L, 3);
        return false;
      }
      keep = keep || says > 0;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return keep;
}

/* The text of the value at idx, as concatenation takes it (a number in
 * Lua's format); raises for any other value. */
static const char *piece(lua_State *L, int idx, size_t *len) {
  int type = lua_type(L, idx);
  if (type != LUA_TSTRING && type != LUA_TNUMBER)
    luaL_error(L, "attempt to concatenate a %s value", lua_typename(L, type));
  return lua_tolstring(L, idx, len);
}

static bool named(lua_State *L, int idx, const char *name) {
  size_t len = 0;
  const char *s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : nullptr;
  return s != nullptr && len == strlen(name) && memcmp(s, name, len) == 0;
}

/* Notes the header name at idx: a default or the CORS pair it names is not
 * to be added. */
static void note_name(lua_State *L, int idx, bool *missing, bool *cors) {
  for (int d = 0; d < DEFAULTS; d++)
    if (named(L, idx, kDefaultNames[d])) missing[d] = false;
  if (named(L, idx, kCorsName)) *cors = false;
}

/* The text being made: a first pass without `p` counts its length, a
 * second writes it. */
struct Text {
  char *p;
  size_t len;
};

static void add(Text *t, const char *s, size_t n) {
  if (t->p != nullptr) memcpy(t->p + t->len, s, n);
  t->len += n;
}

static void add_line(Text *t, const char *name, size_t name_len, const char *value, size_t len) {
  add(t, "\r\n", 2);
  add(t, name, name_len);
  add(t, ": ", 2);
  add(t, value, len);
}

/* responseText(response, message, date, server[, queue]): the response's
 * text; with a queue it is put on it instead (a reply: no Lua string is
 * made of it).
 * Fills in protocol, version, status and statusCode of the response when
 * they are unset. Raises, as concatenation does, for a header name or
 * value that is neither a string nor a number. The fields are read onto
 * the stack first; the text is then made in one buffer. */
extern "C" ZO_EXPORT int ZoHttpServer_responseText_L(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 5);
  const int response = 1, message = 2, date = 3, server = 4;
  size_t date_len = 0, server_len = 0;
  const char *date_text = luaL_checklstring(L, date, &date_len);
  const char *server_text = luaL_checklstring(L, server, &server_len);

  lua_getfield(L, response, "headers");
  const int headers = lua_gettop(L);
  if (!lua_istable(L, headers)) luaL_error(L, "the response's headers are not a list");
  /* The handler's headers as name and value pairs from `first` on; the
   * defaults and the CORS pair go only where no header has their name
   * (among the first #headers, as written). */
  int count = (int)lua_objlen(L, headers);
  const int first = headers + 1;
  int n = 0;
  bool missing[DEFAULTS] = {true, true, true, true, true};
  bool cors = true;
  for (;; n++) {
    luaL_checkstack(L, 4, "response headers");
    lua_rawgeti(L, headers, n + 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    lua_getfield(L, -1, "name");
    lua_getfield(L, -2, "value");
    lua_remove(L, -3);
    if (n < count) note_name(L, -2, missing, &cors);
  }
  for (int i = n + 1; i <= count; i++) {
    /* Past a hole of the list: looked at for their names only. */
    lua_rawgeti(L, headers, i);
    lua_getfield(L, -1, "name");
    note_name(L, -1, missing, &cors);
    lua_pop(L, 2);
  }
  for (int i = 0; i < 2 * n; i++) piece(L, first + i, nullptr);

  luaL_checkstack(L, 12, "response headers");
  lua_getfield(L, message, "cors_origin");
  const int origin = lua_gettop(L);
  cors = cors && lua_toboolean(L, origin);
  if (cors) piece(L, origin, nullptr);
  lua_getfield(L, response, "data");
  const int data = lua_gettop(L);
  size_t body_len = lua_type(L, data) == LUA_TSTRING ? lua_objlen(L, data) : 0;
  bool keep = false;
  if (missing[DEFAULT_CONNECTION]) {
    lua_getfield(L, response, "closeConnection");
    keep = !lua_toboolean(L, -1) && request_keeps_connection(L, message);
    lua_pop(L, 1);
  }
  field_or(L, response, "protocol", "HTTP");
  const int protocol = lua_gettop(L);
  field_or(L, response, "version", "1.1");
  lua_getfield(L, response, "status");
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    lua_pushliteral(L, "status");
    lua_pushinteger(L, 200);
    lua_rawset(L, response);
    lua_pushinteger(L, 200);
  }
  const int status = lua_gettop(L);
  const char *standard = status_text(L, status);
  field_or(L, response, "statusCode", standard != nullptr ? standard : "Unknown");
  if (!lua_isnumber(L, status)) luaL_error(L, "the response's status is not a number");
  char status_digits[32], length_digits[32];
  snprintf(status_digits, sizeof status_digits, "%ld", (long)lua_tonumber(L, status));
  snprintf(length_digits, sizeof length_digits, "%zu", body_len);
  size_t origin_len = 0;
  const char *origin_text = cors ? lua_tolstring(L, origin, &origin_len) : nullptr;
  size_t protocol_len, version_len, reason_len;
  const char *protocol_text = piece(L, protocol, &protocol_len);
  const char *version_text = piece(L, protocol + 1, &version_len);
  const char *reason = piece(L, status + 1, &reason_len);
  /* Nothing raises from here on but a failed allocation, which lets the
   * queue go first. */
  ZoTransitQueue *queue = lua_isnil(L, 5) ? nullptr : ZoTransitQueue_checkRetainFromLua(L, 5);

  /* The first pass finds the length, the second writes the text: into the
   * reply's cargo when there is a queue, else into a block for the Lua
   * string. */
  char small[1024];
  Text t = {nullptr, 0};
  ZoTransitCargo *cargo = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    size_t total = t.len;
    t.len = 0;
    Text *w = &t;
    if (pass == 1 && queue != nullptr) {
      cargo = ZoTransitQueue_newCargo();
      t.p = ZoTransitCargo_pushStringSpace(cargo, total);
      if (t.p == nullptr) {
        ZoTransitCargo_free(cargo);
        ZoTransitQueue_release(queue);
        luaL_error(L, "not enough memory");
      }
    } else if (pass == 1) {
      t.p = total <= sizeof small ? small : (char *)lua_newuserdata(L, total);
    }
    add(w, protocol_text, protocol_len);
    add(w, "/", 1);
    add(w, version_text, version_len);
    add(w, " ", 1);
    add(w, status_digits, strlen(status_digits));
    add(w, " ", 1);
    add(w, reason, reason_len);
    for (int d = DEFAULTS - 1; d >= 0; d--) {
      if (!missing[d]) continue;
      const char *value;
      size_t len;
      switch (d) {
        case DEFAULT_DATE:
          value = date_text, len = date_len;
          break;
        case DEFAULT_SERVER:
          value = server_text, len = server_len;
          break;
        case DEFAULT_CONNECTION:
          value = keep ? "keep-alive" : "close", len = keep ? 10 : 5;
          break;
        case DEFAULT_TYPE:
          value = "text/html; charset=UTF-8", len = 24;
          break;
        default:
          value = length_digits, len = strlen(length_digits);
          break;
      }
      add_line(w, kDefaultNames[d], strlen(kDefaultNames[d]), value, len);
    }
    for (int i = 0; i < n; i++) {
      size_t name_len, value_len;
      const char *name = lua_tolstring(L, first + 2 * i, &name_len);
      const char *value = lua_tolstring(L, first + 2 * i + 1, &value_len);
      add_line(w, name, name_len, value, value_len);
    }
    if (cors) {
      add_line(w, kCorsName, sizeof kCorsName - 1, origin_text, origin_len);
      add_line(w, "Vary", 4, "Origin", 6);
    }
    add(w, "\r\n\r\n", 4);
    if (body_len > 0) add(w, lua_tostring(L, data), body_len);
  }
  if (queue == nullptr) {
    lua_pushlstring(L, t.p, t.len);
    return 1;
  }
  ZoTransitQueue_enqueueAndReleaseCargo(queue, cargo);
  ZoTransitQueue_release(queue);
  return 0;
}
