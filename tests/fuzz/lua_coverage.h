/*
 * lua_coverage.h: what the Lua fuzz targets share. Lua code is not
 * instrumented, so a line hook counts the pairs of lines run into counters
 * that libFuzzer reads as coverage: inputs that reach new paths are kept.
 * Header-only: each Lua target is one source file.
 */
#ifndef NET_CLIENT_LUA_COVERAGE_H
#define NET_CLIENT_LUA_COVERAGE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t lua_line_pairs[1 << 14];
static unsigned lua_previous_line;

static void lua_count_line(lua_State *, lua_Debug *ar) {
  unsigned line = (unsigned)ar->currentline;
  unsigned slot = (line * 2654435761u ^ lua_previous_line) % sizeof lua_line_pairs;
  if (lua_line_pairs[slot] < 255) lua_line_pairs[slot]++;
  lua_previous_line = line << 1;
}

static inline void lua_coverage_attach(lua_State *L) {
  lua_sethook(L, lua_count_line, LUA_MASKLINE, 0);
}

/* Calls, or aborts with Lua's message: a target whose checker fails has
 * found a fault. */
static inline void lua_fuzz_call(lua_State *L, int nargs, int nresults) {
  if (lua_pcall(L, nargs, nresults, 0) != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
}

/* A new state with the coverage hook, in which the checker script ran with
 * the source paths as its arguments; returns the registry reference of the
 * function the script returned. */
static inline int lua_fuzz_load_checker(lua_State **state, const char *script,
                                        const char *const *sources, int nsources) {
  lua_State *L = *state = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadfile(L, script) != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
  for (int i = 0; i < nsources; i++) lua_pushstring(L, sources[i]);
  lua_fuzz_call(L, nsources, 1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_coverage_attach(L);
  return ref;
}

#endif
