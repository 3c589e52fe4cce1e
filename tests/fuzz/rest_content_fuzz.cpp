/*
 * rest_content_fuzz.cpp: the REST interface's content parser, run in a Lua
 * state by rest_content.lua on RestAPI's own source. The input up to its
 * first zero byte is the request content, the rest the query string.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "lua_coverage.h"

static lua_State *L;
static int check_ref;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadfile(L, FUZZ_SOURCE_DIR "/tests/fuzz/rest_content.lua") != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
  lua_pushstring(L, FUZZ_SOURCE_DIR "/lua/RestAPI.lua");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
  check_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_coverage_attach(L);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const char *text = (const char *)data;
  const char *zero = (const char *)memchr(text, 0, size);
  size_t content = zero ? (size_t)(zero - text) : size;
  lua_rawgeti(L, LUA_REGISTRYINDEX, check_ref);
  lua_pushlstring(L, text, content);
  if (zero != nullptr) lua_pushlstring(L, zero + 1, size - content - 1);
  else lua_pushnil(L);
  if (lua_pcall(L, 2, 0, 0) != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
