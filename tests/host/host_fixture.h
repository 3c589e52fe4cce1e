// host_fixture.h: Lua states for the host runtime's tests.
#ifndef HOST_FIXTURE_H
#define HOST_FIXTURE_H

#include <string>

#include "zo_runtime.h"

// A plain Lua state with the standard libraries and a global `same(a, b)`
// that compares values deeply (tables by contents).
lua_State *fixture_newState();
// Runs code in L; returns "" or the error text.
std::string fixture_run(lua_State *L, const std::string &code);

#endif
