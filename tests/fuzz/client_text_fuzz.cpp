/*
 * client_text_fuzz.cpp: the HTTP client's readers of what servers send (raw
 * header text, cookies, Set-Cookie values, HTTP dates), run in a Lua state
 * by client_text.lua on ZoHttpClient's own source. The first eight input
 * bytes give a time for the date round trip, the rest is the text. A text
 * that begins with 0xFF 0xFF, a three-byte count and a byte stands for that
 * byte repeated count times and the rest: a server may send header lines of
 * 100 KiB, which must be read at once; texts over 1 KiB skip the comparison
 * with the quadratic patterns.
 */
#include <stdint.h>
#include <string.h>

#include <string>

#include "lua_coverage.h"

static lua_State *L;
static int check_ref;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const char *const sources[] = {FUZZ_SOURCE_DIR "/lua/ZoHttpClient.lua",
                                        FUZZ_SOURCE_DIR "/host/lua/ZoDate.lua"};
  check_ref = lua_fuzz_load_checker(&L, FUZZ_SOURCE_DIR "/tests/fuzz/client_text.lua", sources,
                                    sizeof sources / sizeof sources[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > 8192) return 0;
  int64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = bits << 8 | data[i];
  /* About 1906 to 2096: years of four digits either way. */
  double seconds = (double)(bits % 3000000000LL) + (double)(data[7] % 100) / 100.0;
  std::string text((const char *)data + 8, size - 8);
  if (text.size() >= 6 && (uint8_t)text[0] == 0xff && (uint8_t)text[1] == 0xff) {
    size_t count = ((uint8_t)text[2] << 16 | (uint8_t)text[3] << 8 | (uint8_t)text[4]) % 262145;
    text = std::string(count, text[5]) + text.substr(6);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, check_ref);
  lua_pushlstring(L, text.data(), text.size());
  lua_pushnumber(L, seconds);
  lua_pushboolean(L, text.size() <= 1024);
  lua_fuzz_call(L, 3, 0);
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
