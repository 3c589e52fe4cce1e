/*
 * host_program.cpp: running a script on the main loop (zo_host.h).
 */
#include <string.h>

#include "host_internal.h"
#include "zo_host.h"

lua_State *ZoHost_newLuaState(int isMain, char *error, size_t errorSize) {
  std::string why;
  lua_State *L = host_newState(isMain != 0, &why);
  if (L == nullptr && error != nullptr && errorSize > 0) {
    snprintf(error, errorSize, "%s", why.c_str());
  }
  return L;
}

void ZoHost_printToolkits(FILE *out) {
  std::string text = toolkit_describe();
  if (text.empty()) text = "no toolkit loaded\n";
  fputs(text.c_str(), out);
}

void ZoHost_installSignalHandlers(void) { loop_installSignalHandlers(); }

/* (scriptPath, fn, args...): _PLUGIN, then the loop. Returns its two results. */
static int run_script(lua_State *L) {
  int nargs = lua_gettop(L) - 2;
  if (ZoHost_findChunk("ZOSDKPLUGINLOADER.LUA", nullptr) != nullptr) {
    lua_getglobal(L, "import");
    lua_pushliteral(L, "ZoSdkPluginLoader");
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "scriptPlugin");
    if (lua_isfunction(L, -1)) {
      lua_pushvalue(L, 1);
      lua_call(L, 1, 1);
      lua_setglobal(L, "_PLUGIN");
    }
    lua_settop(L, nargs + 2);
  }
  lua_getglobal(L, "import");
  lua_pushliteral(L, "ZoEventLoop");
  lua_call(L, 1, 1);
  lua_getfield(L, -1, "_runMain");
  lua_remove(L, -2);
  lua_insert(L, 2);
  lua_call(L, nargs + 1, 2);
  return 2;
}

int ZoHost_runScript(lua_State *L, const char *scriptPath, int nargs, int *endAtOnce) {
  int fn = lua_gettop(L) - nargs;
  lua_pushcfunction(L, host_traceback);
  lua_insert(L, fn);
  lua_pushcfunction(L, run_script);
  lua_insert(L, fn + 1);
  lua_pushstring(L, scriptPath);
  lua_insert(L, fn + 2);
  int status;
  if (lua_pcall(L, nargs + 2, 2, fn) != 0) {
    fprintf(stderr, "zohost: %s\n", lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "error");
    status = 1;
    *endAtOnce = 1;
  } else {
    status = (int)lua_tointeger(L, -2);
    *endAtOnce = lua_toboolean(L, -1);
  }
  lua_settop(L, fn - 1);
  return status;
}

void ZoHost_finish(lua_State *L) {
  loop_close();
  worker_stopPool();
  lua_close(L);
  // Comes after lua_close, whose freed large blocks the allocator would otherwise still keep.
  host_releaseKeptBlocks(true);
}
