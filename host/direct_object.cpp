/*
 * direct_object.cpp: native records pushed to Lua as userdata of a class
 * descriptor. Lookups on an object find its methods first, then its
 * property getters; assignments go to property setters; the "__gc" method
 * entry runs when the object is collected. One metatable per class and Lua
 * state, kept in the registry under the descriptor's address.
 */
#include <string.h>

#include "host_internal.h"

namespace {

/* Sits in front of the payload. `finalized` is set once __gc has run, so a
 * resurrected object (reachable from another finalizer) is refused instead
 * of handing out freed memory. */
struct DirectHeader {
  const ZoDirectClass *cls;
  int finalized;
  int reserved;
};

} // namespace

static void push_metatable(lua_State *L, const ZoDirectClass *cls);
static DirectHeader *to_header(lua_State *L, int idx, const ZoDirectClass *cls);
static DirectHeader *check_header(lua_State *L, int idx, const ZoDirectClass *cls,
                                  const char *what);
static int direct_method(lua_State *L);
static int direct_index(lua_State *L);
static int direct_newindex(lua_State *L);
static int direct_gc(lua_State *L);
static int direct_tostring(lua_State *L);

static void *payload_of(DirectHeader *h) { return (char *)h + sizeof(DirectHeader); }

static DirectHeader *to_header(lua_State *L, int idx, const ZoDirectClass *cls) {
  void *ud = lua_touserdata(L, idx);
  if (ud == nullptr || lua_islightuserdata(L, idx) || !lua_getmetatable(L, idx)) return nullptr;
  lua_pushlightuserdata(L, (void *)cls);
  lua_rawget(L, LUA_REGISTRYINDEX);
  int same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? (DirectHeader *)ud : nullptr;
}

static DirectHeader *check_header(lua_State *L, int idx, const ZoDirectClass *cls,
                                  const char *what) {
  DirectHeader *h = to_header(L, idx, cls);
  if (h == nullptr && what != nullptr) {
    luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", idx, what, cls->name,
               luaL_typename(L, idx));
  } else if (h == nullptr) {
    luaL_error(L, "bad argument #%d (%s expected, got %s)", idx, cls->name, luaL_typename(L, idx));
  }
  if (h->finalized) luaL_error(L, "%s object used after it was collected", cls->name);
  return h;
}

/* Upvalues: the class, the method index. */
static int direct_method(lua_State *L) {
  const ZoDirectClass *cls = (const ZoDirectClass *)lua_touserdata(L, lua_upvalueindex(1));
  const ZoDirectMethod *m = &cls->methods[lua_tointeger(L, lua_upvalueindex(2))];
  DirectHeader *h = check_header(L, 1, cls, m->name);
  return m->func(payload_of(h), L);
}

/* Upvalues: the class, the table of method closures. */
static int direct_index(lua_State *L) {
  const ZoDirectClass *cls = (const ZoDirectClass *)lua_touserdata(L, lua_upvalueindex(1));
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
  if (key == nullptr || cls->properties == nullptr) return 0;
  for (const ZoDirectProperty *p = cls->properties; p->name != nullptr; p++) {
    if (strcmp(p->name, key) == 0 && p->getter != nullptr) {
      DirectHeader *h = check_header(L, 1, cls, key);
      int n = p->getter(payload_of(h), L);
      if (n <= 0) return 0;
      lua_settop(L, lua_gettop(L) - n + 1); /* the first result */
      return 1;
    }
  }
  return 0;
}

static int direct_newindex(lua_State *L) {
  const ZoDirectClass *cls = (const ZoDirectClass *)lua_touserdata(L, lua_upvalueindex(1));
  lua_settop(L, 3);
  const char *key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
  if (key != nullptr && cls->properties != nullptr) {
    for (const ZoDirectProperty *p = cls->properties; p->name != nullptr; p++) {
      if (strcmp(p->name, key) != 0) continue;
      if (p->setter == nullptr)
        return luaL_error(L, "property '%s' of %s is read-only", key, cls->name);
      DirectHeader *h = check_header(L, 1, cls, key);
      p->setter(payload_of(h), L);
      return 0;
    }
  }
  return luaL_error(L, "%s has no property '%s' to set", cls->name,
                    key != nullptr ? key : luaL_typename(L, 2));
}

/* Upvalues: the class, the index of its "__gc" method. */
static int direct_gc(lua_State *L) {
  const ZoDirectClass *cls = (const ZoDirectClass *)lua_touserdata(L, lua_upvalueindex(1));
  const ZoDirectMethod *m = &cls->methods[lua_tointeger(L, lua_upvalueindex(2))];
  DirectHeader *h = to_header(L, 1, cls);
  if (h == nullptr || h->finalized) return 0;
  h->finalized = 1;
  m->func(payload_of(h), L);
  return 0;
}

static int direct_tostring(lua_State *L) {
  const ZoDirectClass *cls = (const ZoDirectClass *)lua_touserdata(L, lua_upvalueindex(1));
  lua_pushfstring(L, "%s: %p", cls->name, lua_touserdata(L, 1));
  return 1;
}

static void push_metatable(lua_State *L, const ZoDirectClass *cls) {
  lua_pushlightuserdata(L, (void *)cls);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);

  lua_newtable(L); /* the metatable */
  int mt = lua_gettop(L);
  lua_newtable(L); /* the method closures */
  int methods = lua_gettop(L);
  for (int i = 0; cls->methods != nullptr && cls->methods[i].name != nullptr; i++) {
    lua_pushlightuserdata(L, (void *)cls);
    lua_pushinteger(L, i);
    if (strcmp(cls->methods[i].name, "__gc") == 0) {
      /* Only the collector runs it: called by hand it would free the record
       * that the collector frees again. */
      lua_pushcclosure(L, direct_gc, 2);
      lua_setfield(L, mt, "__gc");
    } else {
      lua_pushcclosure(L, direct_method, 2);
      lua_setfield(L, methods, cls->methods[i].name);
    }
  }
  lua_pushlightuserdata(L, (void *)cls);
  lua_pushvalue(L, methods);
  lua_pushcclosure(L, direct_index, 2);
  lua_setfield(L, mt, "__index");
  lua_pop(L, 1); /* methods */
  lua_pushlightuserdata(L, (void *)cls);
  lua_pushcclosure(L, direct_newindex, 1);
  lua_setfield(L, mt, "__newindex");
  lua_pushlightuserdata(L, (void *)cls);
  lua_pushcclosure(L, direct_tostring, 1);
  lua_setfield(L, mt, "__tostring");

  lua_pushlightuserdata(L, (void *)cls);
  lua_pushvalue(L, mt);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void *ZoDirectObject_checkPushAllocToLua(lua_State *L, const ZoDirectClass *cls) {
  if (cls == nullptr || cls->name == nullptr) return nullptr;
  DirectHeader *h = (DirectHeader *)lua_newuserdata(L, sizeof(DirectHeader) + cls->payloadSize);
  memset(h, 0, sizeof(DirectHeader) + cls->payloadSize);
  h->cls = cls;
  push_metatable(L, cls);
  lua_setmetatable(L, -2);
  return payload_of(h);
}

void *ZoDirectObject_checkPayload(lua_State *L, int idx, const ZoDirectClass *cls) {
  return payload_of(check_header(L, idx, cls, nullptr));
}
