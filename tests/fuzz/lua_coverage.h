/*
 * lua_coverage.h: coverage of Lua code for libFuzzer. Lua code is not
 * instrumented, so a line hook counts the pairs of lines run into counters
 * that libFuzzer reads as coverage: inputs that reach new paths are kept.
 * Header-only: each Lua target is one source file.
 */
#ifndef NET_CLIENT_LUA_COVERAGE_H
#define NET_CLIENT_LUA_COVERAGE_H

#include <stdint.h>

#include <lua.h>

__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t lua_line_pairs[1 << 14];
static unsigned lua_previous_line;

static void lua_count_line(lua_State *, lua_Debug *ar) {
  unsigned line = (unsigned)ar->currentline;
  unsigned slot = (line * 2654435761u ^ lua_previous_line) % sizeof lua_line_pairs;
  if (lua_line_pairs[slot] < 255) lua_line_pairs[slot]++;
  lua_previous_line = line << 1;
}

static inline void lua_coverage_attach(lua_State *L) { lua_sethook(L, lua_count_line, LUA_MASKLINE, 0); }

#endif
