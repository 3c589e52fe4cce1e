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

static lua_State *L;
static int check_ref;

/* Lua code is not instrumented: a line hook counts the pairs of lines run
 * into counters that libFuzzer reads as coverage, so inputs that reach new
 * paths of the reader are kept. */
__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t line_pairs[1 << 14];
static unsigned previous_line;

static void count_line(lua_State *, lua_Debug *ar) {
  unsigned line = (unsigned)ar->currentline;
  unsigned slot = (line * 2654435761u ^ previous_line) % sizeof line_pairs;
  if (line_pairs[slot] < 255) line_pairs[slot]++;
  previous_line = line << 1;
}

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
  lua_sethook(L, count_line, LUA_MASKLINE, 0);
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
