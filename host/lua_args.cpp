/*
 * lua_args.cpp: the argument and error helpers of the runtime, the
 * metatables of the host's classes, and the native-string family, which is
 * the identity on this UTF-8 platform.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "host_internal.h"

static const char *field_string(lua_State *L, int t, const char *key, const char *def, size_t *len,
                                int required);

const char *ZoLua_checkString(lua_State *L, int idx, size_t *len) {
  return luaL_checklstring(L, idx, len);
}

lua_Integer ZoLua_checkInteger(lua_State *L, int idx) { return luaL_checkinteger(L, idx); }

const char *ZoLua_optString(lua_State *L, int idx, const char *def, size_t *len) {
  if (lua_isnoneornil(L, idx)) {
    if (len != nullptr) *len = def != nullptr ? strlen(def) : 0;
    return def;
  }
  return luaL_checklstring(L, idx, len);
}

lua_Number ZoLuaTable_optNumber(lua_State *L, int t, const char *key, lua_Number def) {
  t = t < 0 && t > LUA_REGISTRYINDEX ? lua_gettop(L) + t + 1 : t;
  luaL_checktype(L, t, LUA_TTABLE);
  lua_getfield(L, t, key);
  lua_Number n = def;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    n = lua_tonumber(L, -1);
  } else if (!lua_isnil(L, -1)) {
    luaL_error(L, "field '%s' must be a number, not %s", key, luaL_typename(L, -1));
  }
  lua_pop(L, 1);
  return n;
}

int ZoLuaTable_optBoolean(lua_State *L, int t, const char *key, int def) {
  t = t < 0 && t > LUA_REGISTRYINDEX ? lua_gettop(L) + t + 1 : t;
  luaL_checktype(L, t, LUA_TTABLE);
  lua_getfield(L, t, key);
  int b = def;
  if (lua_isboolean(L, -1)) {
    b = lua_toboolean(L, -1);
  } else if (!lua_isnil(L, -1)) {
    luaL_error(L, "field '%s' must be a boolean, not %s", key, luaL_typename(L, -1));
  }
  lua_pop(L, 1);
  return b;
}

void ZoLua_throwProgramError(lua_State *L, const char *fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    lua_pushstring(L, fmt);
  } else if ((size_t)n < sizeof small) {
    lua_pushlstring(L, small, (size_t)n);
  } else {
    /* A long message goes through Lua-owned memory, which the raise below
     * cannot leak. */
    char *big = (char *)lua_newuserdata(L, (size_t)n + 1);
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    lua_pushlstring(L, big, (size_t)n);
    lua_remove(L, -2);
  }
  lua_error(L);
  __builtin_unreachable(); /* lua_error does not return */
}

/* ---- classes ---------------------------------------------------------- */

void host_pushClassMetatable(lua_State *L, const char *name, const luaL_Reg *methods,
                             lua_CFunction gc, lua_CFunction tostring, bool sealed) {
  if (!luaL_newmetatable(L, name)) return;
  lua_newtable(L);
  if (methods != nullptr) luaL_register(L, nullptr, methods);
  lua_setfield(L, -2, "__index");
  if (gc != nullptr) {
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
  }
  if (tostring != nullptr) {
    lua_pushcfunction(L, tostring);
    lua_setfield(L, -2, "__tostring");
  }
  if (sealed) {
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__metatable");
  }
}

/* ---- native strings --------------------------------------------------- */

const char *ZoLua_checkNativeString(lua_State *L, int idx, size_t *len) {
  return luaL_checklstring(L, idx, len);
}

/* A field's string stays valid only while the table holds it, so the field
 * must be a real string: a number converted on the stack would die with
 * the stack slot. */
static const char *field_string(lua_State *L, int t, const char *key, const char *def, size_t *len,
                                int required) {
  t = t < 0 && t > LUA_REGISTRYINDEX ? lua_gettop(L) + t + 1 : t;
  luaL_checktype(L, t, LUA_TTABLE);
  lua_getfield(L, t, key);
  const char *s = def;
  if (lua_type(L, -1) == LUA_TSTRING) {
    s = lua_tolstring(L, -1, len);
  } else if (!lua_isnil(L, -1) || required) {
    luaL_error(L, "field '%s' must be a string, not %s", key, luaL_typename(L, -1));
  } else if (len != nullptr) {
    *len = def != nullptr ? strlen(def) : 0;
  }
  lua_pop(L, 1);
  return s;
}

const char *ZoLuaTable_checkNativeString(lua_State *L, int t, const char *key, size_t *len) {
  return field_string(L, t, key, nullptr, len, 1);
}

const char *ZoLuaTable_optNativeString(lua_State *L, int t, const char *key, const char *def,
                                       size_t *len) {
  return field_string(L, t, key, def, len, 0);
}

void ZoLua_pushNativeString(lua_State *L, const char *s, size_t len) { lua_pushlstring(L, s, len); }

size_t UTF16ToUTF8(const char *in, size_t inLen, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  size_t n = inLen < outSize - 1 ? inLen : outSize - 1;
  /* Never cut a multi-byte sequence in two. */
  if (n < inLen) {
    while (n > 0 && ((unsigned char)in[n] & 0xC0) == 0x80) n--;
  }
  if (n > 0) memcpy(out, in, n);
  out[n] = '\0';
  return n;
}
