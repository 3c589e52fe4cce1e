/*
 * namespace.cpp: native functions published as a named global table, the
 * form in which a worker's Lua state reaches a toolkit's functions by
 * namespace and function name.
 */
#include "host_internal.h"

void ZoNamespace_exportFunctions(lua_State *L, const char *name, const luaL_Reg *funcs) {
  lua_getglobal(L, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, name);
  }
  for (; funcs != nullptr && funcs->name != nullptr; funcs++) {
    lua_pushcfunction(L, funcs->func);
    lua_setfield(L, -2, funcs->name);
  }
  lua_pop(L, 1);
}
