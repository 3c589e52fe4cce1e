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
#include <ctype.h>
#include <stdio.h>
#include <string.h>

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

/* Sets response[key] to the value at top when the field is nil or false,
 * as `self.key or default` does; pops the value. Leaves the field's value
 * on the stack. */
static void default_field(lua_State *L, int response, const char *key) {
  lua_getfield(L, response, key);
  if (lua_toboolean(L, -1)) {
    lua_remove(L, -2);
    return;
  }
  lua_pop(L, 1);
  lua_pushstring(L, key);
  lua_pushvalue(L, -2);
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
    size_t len = 0;
    const char *name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
    const char *value = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    if (name != nullptr && value != nullptr && len == 10 && strcasecmp(name, "connection") == 0) {
      for (const char *p = value; *p != '\0';) {
        while (*p != '\0' && (isspace((unsigned char)*p) || *p == ',')) p++;
        const char *token = p;
        while (*p != '\0' && !isspace((unsigned char)*p) && *p != ',') p++;
        size_t n = (size_t)(p - token);
        if (n == 5 && strncasecmp(token, "close", 5) == 0) {
          lua_pop(L, 3);
          return false;
        }
        if (n == 10 && strncasecmp(token, "keep-alive", 10) == 0) keep = true;
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return keep;
}

/* Whether one of the first `count` headers is named `name`, as written. */
static bool has_header(lua_State *L, int headers, int count, const char *name) {
  for (int i = 1; i <= count; i++) {
    lua_rawgeti(L, headers, i);
    lua_getfield(L, -1, "name");
    bool same = lua_type(L, -1) == LUA_TSTRING && strcmp(lua_tostring(L, -1), name) == 0;
    lua_pop(L, 2);
    if (same) return true;
  }
  return false;
}

/* Pushes "\r\n", name, ": " and the value at top, which it moves. */
static void push_line(lua_State *L, const char *name) {
  lua_pushliteral(L, "\r\n");
  lua_pushstring(L, name);
  lua_pushliteral(L, ": ");
  lua_pushvalue(L, -4);
  lua_remove(L, -5);
}

/* responseText(response, message, date, server): the response's text.
 * Fills in protocol, version, status and statusCode of the response when
 * they are unset. Raises, as concatenation does, for a header name or
 * value that is neither a string nor a number. */
extern "C" ZO_EXPORT int ZoHttpServer_responseText_L(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 4);
  const int response = 1, message = 2, date = 3, server = 4;

  lua_getfield(L, response, "headers");
  const int headers = lua_gettop(L);
  if (!lua_istable(L, headers)) luaL_error(L, "the response's headers are not a list");
  int count = (int)lua_objlen(L, headers);
  bool missing[DEFAULTS];
  int m = 0;
  for (int d = 0; d < DEFAULTS; d++) {
    missing[d] = !has_header(L, headers, count, kDefaultNames[d]);
    m += missing[d];
  }
  lua_getfield(L, message, "cors_origin");
  const int origin = lua_gettop(L);
  bool cors = lua_toboolean(L, origin) && !has_header(L, headers, count, kCorsName);
  lua_getfield(L, response, "data");
  const int data = lua_gettop(L);
  size_t body_len = lua_type(L, data) == LUA_TSTRING ? lua_objlen(L, data) : 0;

  /* The status line: protocol "/" version " " status " " reason. */
  lua_pushliteral(L, "HTTP");
  default_field(L, response, "protocol");
  lua_pushliteral(L, "/");
  lua_pushliteral(L, "1.1");
  default_field(L, response, "version");
  lua_pushinteger(L, 200);
  default_field(L, response, "status");
  const int status = lua_gettop(L);
  const char *standard = status_text(L, status);
  lua_pushstring(L, standard != nullptr ? standard : "Unknown");
  default_field(L, response, "statusCode");
  if (!lua_isnumber(L, status)) luaL_error(L, "the response's status is not a number");
  char digits[32];
  snprintf(digits, sizeof digits, "%ld", (long)lua_tonumber(L, status));
  lua_pushstring(L, digits);
  lua_replace(L, status);
  lua_pushliteral(L, " ");
  lua_insert(L, status);
  lua_pushliteral(L, " ");
  lua_insert(L, -2);

  luaL_checkstack(L, 4 * (count + DEFAULTS + 2) + 8, "response headers");
  for (int d = DEFAULTS - 1; d >= 0; d--) {
    if (!missing[d]) continue;
    switch (d) {
      case DEFAULT_DATE:
        lua_pushvalue(L, date);
        break;
      case DEFAULT_SERVER:
        lua_pushvalue(L, server);
        break;
      case DEFAULT_CONNECTION: {
        lua_getfield(L, response, "closeConnection");
        bool keep = !lua_toboolean(L, -1) && request_keeps_connection(L, message);
        lua_pop(L, 1);
        lua_pushstring(L, keep ? "keep-alive" : "close");
        break;
      }
      case DEFAULT_TYPE:
        lua_pushliteral(L, "text/html; charset=UTF-8");
        break;
      default:
        snprintf(digits, sizeof digits, "%zu", body_len);
        lua_pushstring(L, digits);
        break;
    }
    push_line(L, kDefaultNames[d]);
  }
  for (int i = 1;; i++) {
    lua_rawgeti(L, headers, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    lua_pushliteral(L, "\r\n");
    lua_getfield(L, -2, "name");
    lua_pushliteral(L, ": ");
    lua_getfield(L, -4, "value");
    lua_remove(L, -5);
  }
  if (cors) {
    lua_pushvalue(L, origin);
    push_line(L, kCorsName);
    lua_pushliteral(L, "Origin");
    push_line(L, "Vary");
  }
  lua_pushliteral(L, "\r\n\r\n");
  if (body_len > 0)
    lua_pushvalue(L, data);
  else
    lua_pushliteral(L, "");
  lua_concat(L, lua_gettop(L) - data);
  return 1;
}
