/*
 * lua_state.cpp: the set-up of every Lua state the host makes (the main one
 * and each worker's): the standard libraries, the module globals `import`
 * and `export`, `require` for "C:" sources, `_BUNDLE`, the host-lua native
 * helpers and the prelude.
 *
 * import(name) looks, in this order, among the modules already loaded in
 * the state, the host's own chunks (host/lua/NAME.lua, stored as
 * "NAME.LUA") and the exports of the loaded toolkits' manifests.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "host_internal.h"
#include "sys_lib.h"

static const char *kMainKey = "ZoHost.mainState";
static const char *kModulesKey = "ZoHost.modules";
static const char *kLoadingKey = "ZoHost.loading";

bool host_isMainState(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kMainKey);
  bool isMain = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return isMain;
}

static void push_registry_table(lua_State *L, const char *key) {
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
}

static void push_upper(lua_State *L, const char *s, const char *suffix) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; *s != '\0'; s++) luaL_addchar(&b, (char)toupper((unsigned char)*s));
  luaL_addstring(&b, suffix);
  luaL_pushresult(&b);
}

/* After a module's chunk or function ran with its result at the top: the
 * module is what it exported under `name`, else what it returned. Leaves
 * the module on the stack, stored; false when there is none. */
static bool settle_module(lua_State *L, int modules, const char *name) {
  lua_getfield(L, modules, name);
  if (!lua_isnil(L, -1)) {
    lua_remove(L, -2);
    return true;
  }
  lua_pop(L, 1);
  if (lua_isnil(L, -1)) return false;
  lua_pushvalue(L, -1);
  lua_setfield(L, modules, name);
  return true;
}

static const ZoToolkitExport *find_export(const ZoToolkit &tk, const char *name) {
  for (const ZoToolkitExport &e : tk.exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

/* Under lua_pcall from import: (name). Leaves the module on the stack. */
static int resolve_module(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  push_registry_table(L, kModulesKey);
  int modules = lua_gettop(L);

  push_upper(L, name, ".LUA");
  lua_pushfstring(L, "@%s.lua", name);
  int status = toolkit_loadChunk(L, nullptr, lua_tostring(L, -2), lua_tostring(L, -1));
  if (status == 0) {
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    if (!settle_module(L, modules, name)) {
      return luaL_error(L, "import: the host module '%s' neither exported nor returned a module",
                        name);
    }
    return 1;
  }
  if (status != -1) return lua_error(L);
  lua_settop(L, modules);

  for (const ZoToolkit &tk : toolkit_all()) {
    const ZoToolkitExport *e = find_export(tk, name);
    if (e == nullptr) continue;
    const char *source = e->source.c_str();
    const char *id = tk.identifier.c_str();
    if (strncmp(source, "C:", 2) == 0) {
      lua_CFunction fn = toolkit_findFunction(source + 2);
      if (fn == nullptr) {
        return luaL_error(L,
                          "import: '%s' of toolkit %s names the native function %s, which the "
                          "toolkit does not contain",
                          name, id, source + 2);
      }
      lua_pushcfunction(L, fn);
      lua_call(L, 0, 1);
      if (!settle_module(L, modules, name)) {
        /* A register function publishes a namespace of the export's name. */
        lua_pop(L, 1);
        lua_getglobal(L, name);
        if (!lua_istable(L, -1)) {
          lua_pop(L, 1);
          lua_pushboolean(L, 1);
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, modules, name);
      }
      return 1;
    }
    push_upper(L, source, "");
    lua_pushfstring(L, "@%s", source);
    status = toolkit_loadChunk(L, &tk, lua_tostring(L, -2), lua_tostring(L, -1));
    if (status == -1) {
      return luaL_error(L,
                        "import: '%s' of toolkit %s names the chunk %s, which the toolkit does "
                        "not contain",
                        name, id, source);
    }
    if (status != 0) return lua_error(L);
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    if (!settle_module(L, modules, name)) {
      return luaL_error(L, "import: the chunk %s of toolkit %s did not export '%s'", source, id,
                        name);
    }
    return 1;
  }
  return luaL_error(L,
                    "import: no module '%s' among the host's modules and the loaded toolkits' "
                    "exports",
                    name);
}

/* import(name, ...): the module, then its members of the other names. */
static int host_import(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  int nargs = lua_gettop(L);
  for (int i = 2; i <= nargs; i++) luaL_checkstring(L, i);
  push_registry_table(L, kModulesKey);
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
    push_registry_table(L, kLoadingKey);
    int loading = lua_gettop(L);
    lua_getfield(L, loading, name);
    if (!lua_isnil(L, -1)) return luaL_error(L, "import: '%s' imports itself while it loads", name);
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
    lua_setfield(L, loading, name);
    lua_pushcfunction(L, resolve_module);
    lua_pushvalue(L, 1);
    int status = lua_pcall(L, 1, 1, 0);
    lua_pushnil(L);
    lua_setfield(L, loading, name);
    if (status != 0) return lua_error(L);
  }
  int module = lua_gettop(L);
  luaL_checkstack(L, nargs, "too many names to import");
  for (int i = 2; i <= nargs; i++) {
    lua_getfield(L, module, lua_tostring(L, i));
    if (lua_isnil(L, -1)) {
      return luaL_error(L, "import: module '%s' has no member '%s'", name, lua_tostring(L, i));
    }
  }
  return nargs;
}

static int export_now(lua_State *L, int nameIdx, int valueIdx) {
  const char *name = luaL_checkstring(L, nameIdx);
  if (lua_isnil(L, valueIdx)) return luaL_error(L, "export: no module given for '%s'", name);
  push_registry_table(L, kModulesKey);
  lua_pushvalue(L, valueIdx);
  lua_setfield(L, -2, name);
  lua_pushvalue(L, valueIdx);
  return 1;
}

/* The second half of export(name)(table); upvalue 1 is the name. */
static int export_curried(lua_State *L) {
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  return export_now(L, 2, 1);
}

/* export(name, table) or export(name)(table): publishes the module under
 * name in this state and returns it. */
static int host_export(lua_State *L) {
  luaL_checkstring(L, 1);
  if (lua_gettop(L) >= 2) return export_now(L, 1, 2);
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, export_curried, 1);
  return 1;
}

/* The host's own natives that require "C:name" reaches; only these, so
 * that no other function of the host can be called as a Lua function. */
static const luaL_Reg host_natives[] = {
    {"ZoAlternateUniverseSupport_openNative", ZoAlternateUniverseSupport_openNative},
    {"ZoEventLoop_openNative", ZoEventLoop_openNative},
    {"ZoTableArchiving_openNative", ZoTableArchiving_openNative},
    {"ZoToolkitLoader_openNative", ZoToolkitLoader_openNative},
    {"ZoWorkerThreads_openNative", ZoWorkerThreads_openNative},
    {"private_load_ZoNetServiceBrowser", private_load_ZoNetServiceBrowser},
    {"private_load_ZoNetServiceTestNetwork", private_load_ZoNetServiceTestNetwork},
    {nullptr, nullptr},
};

static lua_CFunction find_native(const char *name) {
  for (const luaL_Reg *r = host_natives; r->name != nullptr; r++) {
    if (strcmp(r->name, name) == 0) return r->func;
  }
  return toolkit_findFunction(name);
}

/* require(name): "C:function" calls that native function of the host or an
 * exported one of a toolkit with this state, once per state; any other
 * name goes to Lua's own require (upvalue 1). */
static int host_require(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  if (strncmp(name, "C:", 2) != 0) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
  }
  lua_settop(L, 1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  int loaded = lua_gettop(L);
  lua_getfield(L, loaded, name);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_CFunction fn = find_native(name + 2);
  if (fn == nullptr) return luaL_error(L, "require: no exported native function '%s'", name + 2);
  lua_pushcfunction(L, fn);
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, loaded, name);
  return 1;
}

/* _BUNDLE:getCFunction(name): an exported function of the loaded toolkits. */
static int bundle_getCFunction(lua_State *L) {
  const char *name = luaL_checkstring(L, 2);
  lua_CFunction fn = toolkit_findFunction(name);
  if (fn == nullptr)
    return luaL_error(L, "getCFunction: no loaded toolkit exports a function '%s'", name);
  lua_pushcfunction(L, fn);
  return 1;
}

static int setup_state(lua_State *L) {
  bool isMain = lua_toboolean(L, 1);
  lua_settop(L, 0);
  luaL_openlibs(L);
  if (isMain) {
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, kMainKey);
  }
  lua_pushcfunction(L, host_import);
  lua_setglobal(L, "import");
  lua_pushcfunction(L, host_export);
  lua_setglobal(L, "export");
  lua_getglobal(L, "require");
  lua_pushcclosure(L, host_require, 1);
  lua_setglobal(L, "require");
  lua_newtable(L);
  lua_pushcfunction(L, bundle_getCFunction);
  lua_setfield(L, -2, "getCFunction");
  lua_setglobal(L, "_BUNDLE");

  ZoHost_openSysLib(L);
  lua_settop(L, 0);
  int status = toolkit_loadChunk(L, nullptr, "PRELUDE.LUA", "@prelude.lua");
  if (status == 0) {
    lua_call(L, 0, 0);
  } else if (status != -1) {
    lua_error(L);
  }
  return 0;
}

int host_traceback(lua_State *L) {
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, 1); /* a script that replaced debug still sees its error */
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

void host_closeState(lua_State *L) {
  lua_settop(L, 0);
  /* Only a state that imported ZoShutdown can have listeners. */
  push_registry_table(L, kModulesKey);
  lua_getfield(L, -1, "ZoShutdown");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "_runShutdownListeners");
    if (lua_isfunction(L, -1) && lua_pcall(L, 0, 0, 0) != 0) {
      const char *msg = lua_tostring(L, -1);
      fprintf(stderr, "zohost: shutdown listeners: %s\n",
              msg != nullptr ? msg : "error object is not a string");
    }
  }
  lua_close(L);
}

/* An error outside any protected call, as luaL_newstate's states report it. */
static int panic(lua_State *L) {
  fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
  return 0;
}

lua_State *host_newState(bool isMain, std::string *error) {
  lua_State *L = lua_newstate(host_luaAlloc, nullptr);
  if (L != nullptr) lua_atpanic(L, panic);
  if (L == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  lua_pushcfunction(L, setup_state);
  lua_pushboolean(L, isMain);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    const char *msg = lua_tostring(L, -1);
    *error = msg != nullptr ? msg : "the Lua state set-up failed";
    lua_close(L);
    return nullptr;
  }
  return L;
}
