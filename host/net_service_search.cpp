/*
 * net_service_search.cpp: the host's network-service search module, loaded
 * by the service browser with require("C:private_load_ZoNetServiceBrowser").
 *
 * This host runs no discovery daemon: services are announced and withdrawn
 * by Lua code (a script, or a test playing the network) through
 * announceService, withdrawService and failSearch. Each call reaches every
 * open search of that service type at once, on the calling thread, through
 * the search's delegate: onDidFindService(service, moreComing),
 * onDidRemoveService(name, moreComing) and onError(err). A service object
 * offers name() and serviceType(). A closed search hears nothing more.
 *
 * The open searches live in one registry table, in the order they were made,
 * so that every announcement reaches them in that order.
 */
#include "host_internal.h"

static const char SEARCH_CLASS[] = "ZoNetServiceSearch";
static const char SERVICE_CLASS[] = "ZoNetService";
static char searchesKey; /* registry: sequence of {search=, serviceType=, delegate=} */

/* Pushes the sequence of open-search records, made on first use. */
static void push_searches(lua_State *L) {
  lua_pushlightuserdata(L, &searchesKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, &searchesKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

/* ---- service objects ------------------------------------------------- */

static int service_name(lua_State *L) {
  luaL_checkudata(L, 1, SERVICE_CLASS);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "name");
  return 1;
}

static int service_serviceType(lua_State *L) {
  luaL_checkudata(L, 1, SERVICE_CLASS);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "serviceType");
  return 1;
}

static int service_tostring(lua_State *L) {
  luaL_checkudata(L, 1, SERVICE_CLASS);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "name");
  lua_getfield(L, -2, "serviceType");
  lua_pushfstring(L, "ZoNetService( \"%s\", \"%s\" )", lua_tostring(L, -2), lua_tostring(L, -1));
  return 1;
}

static const luaL_Reg service_methods[] = {
  {"name", service_name},
  {"serviceType", service_serviceType},
  {NULL, NULL}
};

/* Pushes a service object for the name at nameIdx and the type at typeIdx. */
static void push_service(lua_State *L, int nameIdx, int typeIdx) {
  lua_newuserdata(L, 1);
  luaL_getmetatable(L, SERVICE_CLASS);
  lua_setmetatable(L, -2);
  lua_createtable(L, 0, 2);
  lua_pushvalue(L, nameIdx);
  lua_setfield(L, -2, "name");
  lua_pushvalue(L, typeIdx);
  lua_setfield(L, -2, "serviceType");
  lua_setfenv(L, -2);
}

/* ---- search objects -------------------------------------------------- */

/* Index of the search's record in the sequence at seqIdx, or 0. */
static int find_record(lua_State *L, int seqIdx, int searchIdx) {
  int n = (int)lua_objlen(L, seqIdx);
  for (int i = 1; i <= n; i++) {
    lua_rawgeti(L, seqIdx, i);
    lua_getfield(L, -1, "search");
    int same = lua_rawequal(L, -1, searchIdx);
    lua_pop(L, 2);
    if (same) return i;
  }
  return 0;
}

static int search_close(lua_State *L) {
  luaL_checkudata(L, 1, SEARCH_CLASS);
  push_searches(L);
  int seq = lua_gettop(L);
  int i = find_record(L, seq, 1);
  if (i == 0) return 0; /* closed before */
  lua_rawgeti(L, seq, i);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "open");
  lua_pop(L, 1);
  int n = (int)lua_objlen(L, seq);
  for (; i < n; i++) {
    lua_rawgeti(L, seq, i + 1);
    lua_rawseti(L, seq, i);
  }
  lua_pushnil(L);
  lua_rawseti(L, seq, n);
  return 0;
}

static int search_isOpen(lua_State *L) {
  luaL_checkudata(L, 1, SEARCH_CLASS);
  push_searches(L);
  lua_pushboolean(L, find_record(L, lua_gettop(L), 1) != 0);
  return 1;
}

static const luaL_Reg search_methods[] = {
  {"close", search_close},
  {"isOpen", search_isOpen},
  {NULL, NULL}
};

/* makeRawSearch(serviceType, delegate): a new open search. */
static int module_makeRawSearch(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_argcheck(L, lua_istable(L, 2) || lua_isuserdata(L, 2), 2, "delegate expected");
  push_searches(L);
  int seq = lua_gettop(L);
  lua_newuserdata(L, 1);
  int search = lua_gettop(L);
  luaL_getmetatable(L, SEARCH_CLASS);
  lua_setmetatable(L, search);
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, search);
  lua_setfield(L, -2, "search");
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "serviceType");
  lua_pushvalue(L, 2);
  lua_setfield(L, -2, "delegate");
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "open");
  lua_rawseti(L, seq, (int)lua_objlen(L, seq) + 1);
  return 1;
}

/* Calls method `name` of every open search of the type at typeIdx with the
 * `nargs` values on top of the stack (popped); returns how many heard it.
 * The searches are taken first, so a delegate that closes or opens a search
 * does not disturb the round; one closed during it is skipped. */
static int tell_searches(lua_State *L, int typeIdx, const char *name, int nargs) {
  int args = lua_gettop(L) - nargs + 1;
  push_searches(L);
  int seq = lua_gettop(L);
  lua_newtable(L);
  int round = lua_gettop(L);
  int n = (int)lua_objlen(L, seq), count = 0;
  for (int i = 1; i <= n; i++) {
    lua_rawgeti(L, seq, i);
    lua_getfield(L, -1, "serviceType");
    if (lua_rawequal(L, -1, typeIdx)) {
      lua_pushvalue(L, -2);
      lua_rawseti(L, round, ++count);
    }
    lua_pop(L, 2);
  }
  int told = 0;
  for (int i = 1; i <= count; i++) {
    lua_rawgeti(L, round, i);
    lua_getfield(L, -1, "open");
    int open = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (open) {
      lua_getfield(L, -1, "delegate");
      lua_getfield(L, -1, name);
      lua_insert(L, -2); /* method, delegate */
      for (int a = 0; a < nargs; a++) lua_pushvalue(L, args + a);
      lua_call(L, nargs + 1, 0);
      told++;
    }
    lua_pop(L, 1);
  }
  lua_settop(L, args - 1);
  return told;
}

/* (serviceType, name [, moreComing]): tells every open search of the type
 * `method`(subject, moreComing), the subject being a service object or the
 * bare name; returns the number of searches told. */
static int tell_service_change(lua_State *L, const char *method, bool subjectIsService) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  int moreComing = lua_toboolean(L, 3);
  lua_settop(L, 2);
  if (subjectIsService) {
    push_service(L, 2, 1);
  } else {
    lua_pushvalue(L, 2);
  }
  lua_pushboolean(L, moreComing);
  lua_pushinteger(L, tell_searches(L, 1, method, 2));
  return 1;
}

/* announceService(serviceType, name [, moreComing]) */
static int module_announceService(lua_State *L) {
  return tell_service_change(L, "onDidFindService", true);
}

/* withdrawService(serviceType, name [, moreComing]) */
static int module_withdrawService(lua_State *L) {
  return tell_service_change(L, "onDidRemoveService", false);
}

/* failSearch(serviceType, err): reports err to every open search of the type. */
static int module_failSearch(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_pushinteger(L, tell_searches(L, 1, "onError", 1));
  return 1;
}

static const luaL_Reg module_functions[] = {
  {"announceService", module_announceService},
  {"failSearch", module_failSearch},
  {"makeRawSearch", module_makeRawSearch},
  {"withdrawService", module_withdrawService},
  {NULL, NULL}
};

static void register_class(lua_State *L, const char *name, const luaL_Reg *methods,
                           lua_CFunction tostring) {
  if (luaL_newmetatable(L, name)) {
    lua_newtable(L);
    luaL_register(L, NULL, methods);
    lua_setfield(L, -2, "__index");
    if (tostring) {
      lua_pushcfunction(L, tostring);
      lua_setfield(L, -2, "__tostring");
    }
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__metatable");
  }
  lua_pop(L, 1);
}

/* Returns the module table; each Lua state that loads it has searches of its own. */
int private_load_ZoNetServiceBrowser(lua_State *L) {
  register_class(L, SEARCH_CLASS, search_methods, NULL);
  register_class(L, SERVICE_CLASS, service_methods, service_tostring);
  lua_newtable(L);
  luaL_register(L, NULL, module_functions);
  return 1;
}
