/*
 * rest_content_fuzz.cpp: the REST interface's content parser, run in a Lua
 * state by rest_content.lua on RestAPI's own source. The input up to its
 * first zero byte is the request content, the rest the query string.
 */
#include <stdint.h>
#include <string.h>

#include "lua_coverage.h"

static lua_State *L;
static int check_ref;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const char *const sources[] = {FUZZ_SOURCE_DIR "/lua/RestAPI.lua"};
  check_ref = lua_fuzz_load_checker(&L, FUZZ_SOURCE_DIR "/tests/fuzz/rest_content.lua", sources,
                                    sizeof sources / sizeof sources[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const char *text = (const char *)data;
  const char *zero = (const char *)memchr(text, 0, size);
  size_t content = zero ? (size_t)(zero - text) : size;
  lua_rawgeti(L, LUA_REGISTRYINDEX, check_ref);
  lua_pushlstring(L, text, content);
  if (zero != nullptr)
    lua_pushlstring(L, zero + 1, size - content - 1);
  else
    lua_pushnil(L);
  lua_fuzz_call(L, 2, 0);
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
