/*
 * cargo_fuzz.cpp: cargo bytes as another thread could leave them, read into
 * a Lua state (as one value and as an argument list), then encoded again
 * and read back: the second reading must equal the first. The cargo holds
 * one transit queue, so "Q" entries can name it.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "host_internal.h"

namespace {

lua_State *L;
ZoTransitQueue *queue;

/* Keys that are tables are compared by count only: a copy is another table. */
bool same(lua_State *S, int a, int b, int depth) {
  if (lua_type(S, a) != lua_type(S, b)) return false;
  switch (lua_type(S, a)) {
    case LUA_TNUMBER: {
      double x = lua_tonumber(S, a), y = lua_tonumber(S, b);
      return x == y || (isnan(x) && isnan(y));
    }
    case LUA_TTABLE:
      break;
    case LUA_TUSERDATA:
      return queue_fromLua(S, a) == queue_fromLua(S, b);
    default:
      return lua_rawequal(S, a, b);
  }
  if (depth > 250) abort();
  luaL_checkstack(S, 8, "compare");
  int count_a = 0, count_b = 0, table_keys_a = 0, table_keys_b = 0;
  lua_pushnil(S);
  while (lua_next(S, a) != 0) {
    count_a++;
    if (lua_type(S, -2) == LUA_TTABLE || lua_type(S, -2) == LUA_TUSERDATA) {
      table_keys_a++;
    } else {
      lua_pushvalue(S, -2);
      lua_rawget(S, b);
      bool equal = same(S, lua_gettop(S) - 1, lua_gettop(S), depth + 1);
      lua_pop(S, 1);
      if (!equal) {
        lua_pop(S, 2);
        return false;
      }
    }
    lua_pop(S, 1);
  }
  lua_pushnil(S);
  while (lua_next(S, b) != 0) {
    count_b++;
    table_keys_b += lua_type(S, -2) == LUA_TTABLE || lua_type(S, -2) == LUA_TUSERDATA;
    lua_pop(S, 1);
  }
  return count_a == count_b && table_keys_a == table_keys_b;
}

/* (cargo) -> the value, its re-encoding read back, and the list reading. */
int round_trip(lua_State *S) {
  const ZoTransitCargo *c = (const ZoTransitCargo *)lua_touserdata(S, 1);
  cargo_push(S, c);
  int first = lua_gettop(S);
  ZoTransitCargo *again = cargo_newInHolder(S);
  cargo_encodeValue(S, first, again);
  cargo_push(S, again);
  if (!same(S, first, lua_gettop(S), 0)) {
    fprintf(stderr, "cargo reads back differently after encoding\n");
    abort();
  }
  lua_settop(S, first);
  int n = cargo_pushList(S, c);
  if (n < 0 || lua_gettop(S) != first + n) abort();
  size_t offset, len;
  if (cargo_stringSpan(c, &offset, &len) && offset + len != c->bytes.size()) abort();
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  if (L == nullptr) {
    L = luaL_newstate();
    queue = ZoTransitQueue_createQueue(1);
  }
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  c->bytes.assign((const char *)data, size);
  ZoTransitQueue_retain(queue);
  c->refs.push_back(queue);
  c->refKinds.push_back('Q');
  lua_pushcfunction(L, round_trip);
  lua_pushlightuserdata(L, c);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    /* Only the limits may refuse a value: the nesting depth, and the stack
     * room for a list whose "n" is larger than Lua's stack. */
    const char *message = lua_tostring(L, -1);
    if (message == nullptr ||
        (strstr(message, "nested") == nullptr && strstr(message, "too many values") == nullptr)) {
      fprintf(stderr, "cargo raised: %s\n", message ? message : "(no message)");
      abort();
    }
    lua_pop(L, 1);
  }
  ZoTransitCargo_free(c);
  return 0;
}
