/*
 * net_service_search.cpp: the host's network-service search module, loaded
 * by the service browser with require("C:private_load_ZoNetServiceBrowser"),
 * and the test network beside it, require("C:private_load_ZoNetServiceTestNetwork").
 *
 * A search browses one DNS-SD service type (such as "_http._tcp") on the
 * local network through the Avahi daemon (dns_sd.cpp), on every interface
 * and protocol, and calls its delegate on the main thread, each call as an
 * event-loop task:
 *   onDidFindService(service, moreComing)  a service appeared (once, however
 *                                          many interfaces it is seen on)
 *   onDidRemoveService(name, moreComing)   its last instance went
 *   onError(err)                           the search ended: err says why
 *                                          ("the Avahi daemon is not running")
 * moreComing is true while Avahi has not yet said "all for now". A closed
 * search hears nothing more. Searches, resolutions and publications are
 * made in the main Lua state only; an open search or a resolution under
 * way keeps the main loop running.
 *
 * Module functions:
 *   makeRawSearch(serviceType, delegate) -> search, with close() and isOpen()
 *   publishService(name, serviceType, port [, txt]) -> publication, or nil
 *     and a message: announces a service of this application until
 *     publication:withdraw() (or until the object is collected); txt maps
 *     keys to string values (true: a key alone). publication:name() is the
 *     name announced now (Avahi picks another one when the name is taken),
 *     publication:error() why the announcement ended (the daemon went
 *     away, say: publish again once it is back), or nil.
 * Service objects:
 *   name(), serviceType(), domain()
 *   resolve(callback [, addressFamily]) asks Avahi for the service's host
 *     and port; later, on the main thread, callback(result) with result =
 *     {hostName=, address=, port=, txt=, interface=, protocol=}, or
 *     callback(nil, message). addressFamily "IPv4" or "IPv6" picks the
 *     address; without it, whichever comes first. A link-local IPv6 address
 *     ends in "%" and its interface. txt is as for publishService.
 *
 * The test network plays the network for tests and scripts:
 *   announceService(serviceType, name [, moreComing]),
 *   withdrawService(serviceType, name [, moreComing]) and
 *   failSearch(serviceType, err) reach every open search of the type at
 *   once, on the calling thread, and return how many heard it;
 *   setIsolated(on): while on, the searches made in this Lua state do not
 *   browse Avahi and hear the test network alone (so they work in any Lua
 *   state, with no daemon).
 *
 * The open searches live in one registry table, in the order they were
 * made, so that every announcement reaches them in that order. Avahi's
 * reports come as cargo on one transit queue of the main state; a
 * main-thread action takes one report per trigger and makes its call.
 */
#include <string.h>

#include "dns_sd.h"
#include "host_internal.h"

static const char SEARCH_CLASS[] = "ZoNetServiceSearch";
static const char SERVICE_CLASS[] = "ZoNetService";
static const char PUBLICATION_CLASS[] = "ZoNetServicePublication";
static const char LINK_CLASS[] = "ZoNetServiceLink";

static char
    searchesKey; /* registry: sequence of {search=, serviceType=, delegate=, open=, id=, held=} */
static char searchByIdKey;  /* registry: search id -> its record */
static char resolutionsKey; /* registry: resolution id -> callback */
static char linkKey;        /* registry: the delivering action, kept with the link's end */
static char isolatedKey;    /* registry: true while new searches keep off Avahi */

/* The main state's delivery of Avahi's reports; null until first needed. */
static ZoTransitQueue *g_reports;
static ZoMainThreadAction *g_deliver; /* owned by its Lua object in the registry */
/* One held reference while searches browse or resolutions are under way:
 * what keeps the main loop waiting for them. */
static ZoMainThreadAction *g_hold;
static long g_holders;
/* Ids of searches and resolutions; isolated searches may be made in any state. */
static std::atomic<long> g_lastId{0};

/* Pushes the registry table under key, made on first use. */
static void push_registry_table(lua_State *L, char *key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

static void check_main_state(lua_State *L, const char *what) {
  if (!host_isMainState(L)) luaL_error(L, "%s run only in the main Lua state", what);
}

/* ---- delivery of Avahi's reports -------------------------------------- */

void search_deliver(ZoTransitCargo *report) {
  if (g_deliver == nullptr) {
    ZoTransitCargo_free(report);
    return;
  }
  ZoTransitQueue_enqueueAndReleaseCargo(g_reports, report);
  ZoMainThreadAction_trigger(g_deliver);
}

static void hold_take(lua_State *L) {
  if (g_holders++ > 0) return;
  lua_pushlightuserdata(L, &linkKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_rawgeti(L, -1, 1);
  g_hold = ZoMainThreadAction_copy(L, -1);
  lua_pop(L, 2);
}

static void hold_drop(void) {
  if (--g_holders > 0) return;
  ZoMainThreadAction_release(g_hold);
  g_hold = nullptr;
}

static int take_report(lua_State *L);

/* The delivering action's function, one report per trigger. Delegates and
 * callbacks are called from Lua, with no C function below them, so that
 * they may wait like any task. */
static const char DELIVER_CHUNK[] =
    "local takeReport = ...\n"
    "local function run(fn, ...) if fn ~= nil then return fn(...) end end\n"
    "return function() return run(takeReport()) end\n";

/* The link's end with the main state: every Avahi object goes. */
static int link_gc(lua_State *L) {
  (void)L;
  dnssd_close();
  g_deliver = nullptr;
  if (g_hold != nullptr) ZoMainThreadAction_release(g_hold);
  g_hold = nullptr;
  g_holders = 0;
  if (g_reports != nullptr) ZoTransitQueue_release(g_reports);
  g_reports = nullptr;
  return 0;
}

/* Sets up the delivery in the main state: {action, link} in the registry. */
static void ensure_delivery(lua_State *L) {
  if (g_deliver != nullptr) return;
  lua_createtable(L, 2, 0);
  int t = lua_gettop(L);
  lua_pushcfunction(L, action_luaMake);
  if (luaL_loadbuffer(L, DELIVER_CHUNK, sizeof DELIVER_CHUNK - 1, "=ZoNetServiceSearch") != 0)
    lua_error(L);
  lua_pushcfunction(L, take_report);
  lua_call(L, 1, 1);
  lua_call(L, 1, 1);
  lua_rawseti(L, t, 1);
  lua_newuserdata(L, 1);
  luaL_getmetatable(L, LINK_CLASS);
  lua_setmetatable(L, -2);
  lua_rawseti(L, t, 2);
  lua_pushlightuserdata(L, &linkKey);
  lua_pushvalue(L, t);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_rawgeti(L, t, 1);
  g_deliver = action_fromLua(L, -1);
  g_reports = ZoTransitQueue_createQueue(1);
  lua_pop(L, 2);
}

/* ---- service objects ------------------------------------------------- */

static int service_field(lua_State *L, const char *field) {
  luaL_checkudata(L, 1, SERVICE_CLASS);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, field);
  return 1;
}

static int service_domain(lua_State *L) { return service_field(L, "domain"); }

static int service_name(lua_State *L) { return service_field(L, "name"); }

static int service_serviceType(lua_State *L) { return service_field(L, "serviceType"); }

/* resolve(callback [, addressFamily]) */
static int service_resolve(lua_State *L) {
  static const char *const families[] = {"IPv4", "IPv6", nullptr};
  luaL_checkudata(L, 1, SERVICE_CLASS);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const char *family = nullptr;
  if (!lua_isnoneornil(L, 3)) family = families[luaL_checkoption(L, 3, nullptr, families)];
  check_main_state(L, "resolutions");
  ensure_delivery(L);
  long id = g_lastId.fetch_add(1) + 1;
  push_registry_table(L, &resolutionsKey);
  lua_pushvalue(L, 2);
  lua_rawseti(L, -2, (int)id);
  hold_take(L);
  lua_getfenv(L, 1);
  int fields = lua_gettop(L);
  lua_getfield(L, fields, "name");
  lua_getfield(L, fields, "serviceType");
  lua_getfield(L, fields, "domain");
  dnssd_resolve(id, lua_tostring(L, -3), lua_tostring(L, -2), lua_tostring(L, -1), family);
  return 0;
}

static int service_tostring(lua_State *L) {
  luaL_checkudata(L, 1, SERVICE_CLASS);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "name");
  lua_getfield(L, -2, "serviceType");
  lua_pushfstring(L, "ZoNetService( \"%s\", \"%s\" )", lua_tostring(L, -2), lua_tostring(L, -1));
  return 1;
}

static const luaL_Reg service_methods[] = {{"domain", service_domain},
                                           {"name", service_name},
                                           {"resolve", service_resolve},
                                           {"serviceType", service_serviceType},
                                           {nullptr, nullptr}};

/* Pushes a service object for the name, type and domain at those indices. */
static void push_service(lua_State *L, int nameIdx, int typeIdx, int domainIdx) {
  lua_newuserdata(L, 1);
  luaL_getmetatable(L, SERVICE_CLASS);
  lua_setmetatable(L, -2);
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, nameIdx);
  lua_setfield(L, -2, "name");
  lua_pushvalue(L, typeIdx);
  lua_setfield(L, -2, "serviceType");
  lua_pushvalue(L, domainIdx);
  lua_setfield(L, -2, "domain");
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

/* The record at idx no longer browses: its hold goes. */
static void record_stopBrowsing(lua_State *L, int idx) {
  lua_getfield(L, idx, "held");
  int held = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (!held) return;
  lua_pushboolean(L, 0);
  lua_setfield(L, idx, "held");
  hold_drop();
}

static int search_close(lua_State *L) {
  long id = *(long *)luaL_checkudata(L, 1, SEARCH_CLASS);
  push_registry_table(L, &searchesKey);
  int seq = lua_gettop(L);
  int i = find_record(L, seq, 1);
  if (i == 0) return 0; /* closed before */
  lua_rawgeti(L, seq, i);
  int record = lua_gettop(L);
  lua_pushboolean(L, 0);
  lua_setfield(L, record, "open");
  record_stopBrowsing(L, record);
  dnssd_stopBrowse(id);
  push_registry_table(L, &searchByIdKey);
  lua_pushnil(L);
  lua_rawseti(L, -2, (int)id);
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
  push_registry_table(L, &searchesKey);
  int i = find_record(L, lua_gettop(L), 1);
  if (i == 0) {
    lua_pushboolean(L, 0);
    return 1;
  }
  /* A search that reported its error is over, though not yet closed. */
  lua_rawgeti(L, -1, i);
  lua_getfield(L, -1, "failed");
  lua_pushboolean(L, !lua_toboolean(L, -1));
  return 1;
}

static const luaL_Reg search_methods[] = {
    {"close", search_close}, {"isOpen", search_isOpen}, {nullptr, nullptr}};

/* makeRawSearch(serviceType, delegate): a new open search. */
static int module_makeRawSearch(lua_State *L) {
  const char *serviceType = luaL_checkstring(L, 1);
  luaL_argcheck(L, lua_istable(L, 2) || lua_isuserdata(L, 2), 2, "delegate expected");
  lua_settop(L, 2);
  lua_pushlightuserdata(L, &isolatedKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool onAvahi = !lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (onAvahi) {
    check_main_state(L, "network-service searches");
    ensure_delivery(L);
  }
  long id = g_lastId.fetch_add(1) + 1;
  push_registry_table(L, &searchesKey);
  int seq = lua_gettop(L);
  *(long *)lua_newuserdata(L, sizeof(long)) = id;
  int search = lua_gettop(L);
  luaL_getmetatable(L, SEARCH_CLASS);
  lua_setmetatable(L, search);
  lua_createtable(L, 0, 6);
  int record = lua_gettop(L);
  lua_pushvalue(L, search);
  lua_setfield(L, record, "search");
  lua_pushvalue(L, 1);
  lua_setfield(L, record, "serviceType");
  lua_pushvalue(L, 2);
  lua_setfield(L, record, "delegate");
  lua_pushboolean(L, 1);
  lua_setfield(L, record, "open");
  lua_pushnumber(L, (lua_Number)id);
  lua_setfield(L, record, "id");
  lua_pushvalue(L, record);
  lua_rawseti(L, seq, (int)lua_objlen(L, seq) + 1);
  push_registry_table(L, &searchByIdKey);
  lua_pushvalue(L, record);
  lua_rawseti(L, -2, (int)id);
  if (onAvahi && dnssd_browse(id, serviceType)) {
    lua_pushboolean(L, 1);
    lua_setfield(L, record, "held");
    hold_take(L);
  }
  lua_pushvalue(L, search);
  return 1;
}

/* Puts delegate:method in front of the nargs values on top of the stack:
 * method, delegate, args... ready for a call of nargs + 1 arguments. */
static void push_delegate_call(lua_State *L, int recordIdx, const char *method, int nargs) {
  lua_getfield(L, recordIdx, "delegate");
  lua_getfield(L, -1, method);
  lua_insert(L, -2 - nargs); /* method, args..., delegate */
  lua_insert(L, -1 - nargs); /* method, delegate, args... */
}

static void call_delegate(lua_State *L, int recordIdx, const char *method, int nargs) {
  push_delegate_call(L, recordIdx, method, nargs);
  lua_call(L, nargs + 1, 0);
}

/* A search's report, at idx: the call of its delegate, if the search is
 * still open. */
static int take_search_report(lua_State *L, int report, const char *kind) {
  push_registry_table(L, &searchByIdKey);
  lua_getfield(L, report, "search");
  lua_rawget(L, -2);
  int record = lua_gettop(L);
  if (!lua_istable(L, record)) return 0; /* closed */
  if (strcmp(kind, "error") == 0) {
    lua_pushboolean(L, 1);
    lua_setfield(L, record, "failed");
    record_stopBrowsing(L, record);
    lua_getfield(L, report, "message");
    push_delegate_call(L, record, "onError", 1);
    return 3;
  }
  lua_getfield(L, report, "name");
  if (strcmp(kind, "found") == 0) {
    int name = lua_gettop(L);
    lua_getfield(L, report, "serviceType");
    lua_getfield(L, report, "domain");
    push_service(L, name, name + 1, name + 2);
    lua_replace(L, name);
    lua_settop(L, name);
  }
  lua_getfield(L, report, "moreComing");
  push_delegate_call(L, record,
                     strcmp(kind, "found") == 0 ? "onDidFindService" : "onDidRemoveService", 2);
  return 4;
}

/* A resolution's report, at idx: the call of its callback, with (result)
 * or (nil, message). */
static int take_resolution(lua_State *L, int report) {
  push_registry_table(L, &resolutionsKey);
  int resolutions = lua_gettop(L);
  lua_getfield(L, report, "resolution");
  int id = (int)lua_tointeger(L, -1);
  lua_rawgeti(L, resolutions, id);
  lua_pushnil(L);
  lua_rawseti(L, resolutions, id);
  hold_drop();
  lua_getfield(L, report, "error");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, report, "kind");
    lua_pushnil(L);
    lua_setfield(L, report, "resolution");
    lua_pushvalue(L, report);
    return 2;
  }
  lua_pushnil(L);
  lua_insert(L, -2);
  return 3;
}

/* takeReport(): the next report as the function to call and its
 * arguments, or nothing. */
static int take_report(lua_State *L) {
  if (g_reports == nullptr || !ZoTransitQueue_dequeueToLuaState(g_reports, L, 0, 0)) return 0;
  int report = lua_gettop(L);
  lua_getfield(L, report, "kind");
  const char *kind = lua_tostring(L, -1);
  if (strcmp(kind, "resolved") == 0) return take_resolution(L, report);
  return take_search_report(L, report, kind);
}

/* ---- publications ---------------------------------------------------- */

static DnssdPublication **check_publication(lua_State *L) {
  return (DnssdPublication **)luaL_checkudata(L, 1, PUBLICATION_CLASS);
}

static int publication_error(lua_State *L) {
  DnssdPublication **p = check_publication(L);
  const char *error = *p != nullptr ? dnssd_publicationError(*p) : nullptr;
  if (error == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushstring(L, error);
  }
  return 1;
}

static int publication_name(lua_State *L) {
  DnssdPublication **p = check_publication(L);
  if (*p == nullptr) return luaL_error(L, "the publication was withdrawn");
  lua_pushstring(L, dnssd_publicationName(*p));
  return 1;
}

static int publication_withdraw(lua_State *L) {
  DnssdPublication **p = check_publication(L);
  if (*p != nullptr) dnssd_withdraw(*p);
  *p = nullptr;
  return 0;
}

static const luaL_Reg publication_methods[] = {{"error", publication_error},
                                               {"name", publication_name},
                                               {"withdraw", publication_withdraw},
                                               {nullptr, nullptr}};

/* publishService(name, serviceType, port [, txt]) */
static int module_publishService(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const char *serviceType = luaL_checkstring(L, 2);
  lua_Integer port = luaL_checkinteger(L, 3);
  luaL_argcheck(L, port >= 0 && port <= 65535, 3, "port out of range");
  bool hasTxt = !lua_isnoneornil(L, 4);
  if (hasTxt) {
    luaL_checktype(L, 4, LUA_TTABLE);
    for (lua_pushnil(L); lua_next(L, 4) != 0; lua_pop(L, 1)) {
      bool value = lua_type(L, -1) == LUA_TSTRING || (lua_isboolean(L, -1) && lua_toboolean(L, -1));
      if (lua_type(L, -2) != LUA_TSTRING || !value) {
        return luaL_argerror(L, 4, "TXT records map names to strings or true");
      }
    }
  }
  check_main_state(L, "publications");
  lua_settop(L, 4);
  DnssdPublication **slot = (DnssdPublication **)lua_newuserdata(L, sizeof(DnssdPublication *));
  *slot = nullptr;
  luaL_getmetatable(L, PUBLICATION_CLASS);
  lua_setmetatable(L, -2);
  char err[256];
  bool outOfMemory = false;
  try {
    std::vector<std::string> txt;
    /* The table was checked: nothing below raises. */
    if (hasTxt) {
      for (lua_pushnil(L); lua_next(L, 4) != 0; lua_pop(L, 1)) {
        std::string record = lua_tostring(L, -2);
        if (lua_isstring(L, -1)) record += std::string("=") + lua_tostring(L, -1);
        txt.push_back(record);
      }
    }
    *slot = dnssd_publish(name, serviceType, (int)port, txt, err, sizeof err);
  } catch (...) {
    outOfMemory = true;
  }
  if (outOfMemory) return luaL_error(L, "out of memory");
  if (*slot == nullptr) {
    lua_pushnil(L);
    lua_pushstring(L, err);
    return 2;
  }
  return 1;
}

static const luaL_Reg module_functions[] = {{"makeRawSearch", module_makeRawSearch},
                                            {"publishService", module_publishService},
                                            {nullptr, nullptr}};

/* ---- the test network ------------------------------------------------ */

/* Calls method `name` of every open search of the type at typeIdx with the
 * `nargs` values on top of the stack (popped); returns how many heard it.
 * The searches are taken first, so a delegate that closes or opens a search
 * does not disturb the round; one closed during it is skipped. */
static int tell_searches(lua_State *L, int typeIdx, const char *name, int nargs) {
  int args = lua_gettop(L) - nargs + 1;
  push_registry_table(L, &searchesKey);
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
    int record = lua_gettop(L);
    lua_getfield(L, record, "open");
    int open = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (open) {
      for (int a = 0; a < nargs; a++) lua_pushvalue(L, args + a);
      call_delegate(L, record, name, nargs);
      told++;
    }
    lua_pop(L, 1);
  }
  lua_settop(L, args - 1);
  return told;
}

/* (serviceType, name [, moreComing]): tells every open search of the type
 * `method`(subject, moreComing), the subject being a service object (in
 * the domain "local") or the bare name; returns the number of searches told. */
static int tell_service_change(lua_State *L, const char *method, bool subjectIsService) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  int moreComing = lua_toboolean(L, 3);
  lua_settop(L, 2);
  if (subjectIsService) {
    lua_pushliteral(L, "local");
    push_service(L, 2, 1, 3);
    lua_remove(L, 3);
  } else {
    lua_pushvalue(L, 2);
  }
  lua_pushboolean(L, moreComing);
  lua_pushinteger(L, tell_searches(L, 1, method, 2));
  return 1;
}

/* announceService(serviceType, name [, moreComing]) */
static int test_announceService(lua_State *L) {
  return tell_service_change(L, "onDidFindService", true);
}

/* withdrawService(serviceType, name [, moreComing]) */
static int test_withdrawService(lua_State *L) {
  return tell_service_change(L, "onDidRemoveService", false);
}

/* failSearch(serviceType, err): reports err to every open search of the type. */
static int test_failSearch(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_pushinteger(L, tell_searches(L, 1, "onError", 1));
  return 1;
}

/* setIsolated(on) */
static int test_setIsolated(lua_State *L) {
  luaL_checktype(L, 1, LUA_TBOOLEAN);
  lua_pushlightuserdata(L, &isolatedKey);
  lua_pushvalue(L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

static const luaL_Reg test_functions[] = {{"announceService", test_announceService},
                                          {"failSearch", test_failSearch},
                                          {"setIsolated", test_setIsolated},
                                          {"withdrawService", test_withdrawService},
                                          {nullptr, nullptr}};

/* ---- loading --------------------------------------------------------- */

static void register_classes(lua_State *L) {
  host_pushClassMetatable(L, SEARCH_CLASS, search_methods, nullptr, nullptr, true);
  host_pushClassMetatable(L, SERVICE_CLASS, service_methods, nullptr, service_tostring, true);
  host_pushClassMetatable(L, PUBLICATION_CLASS, publication_methods, publication_withdraw, nullptr,
                          true);
  host_pushClassMetatable(L, LINK_CLASS, nullptr, link_gc, nullptr, true);
  lua_pop(L, 4);
}

/* Returns the module table; each Lua state that loads it has searches of its own. */
int private_load_ZoNetServiceBrowser(lua_State *L) {
  register_classes(L);
  lua_newtable(L);
  luaL_register(L, nullptr, module_functions);
  return 1;
}

/* Returns the test network's table, for the searches of this Lua state. */
int private_load_ZoNetServiceTestNetwork(lua_State *L) {
  register_classes(L);
  lua_newtable(L);
  luaL_register(L, nullptr, test_functions);
  return 1;
}
