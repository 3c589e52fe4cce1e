// host_fixture.cpp: Lua states for the host runtime's tests.
#include "host_fixture.h"

// Two passes are needed: the first finds values that differ or are missing in b, the second finds
// keys that only b has.
static const char *kSame = R"(
function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
)";

lua_State *fixture_newState() {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  fixture_run(L, kSame);
  return L;
}

std::string fixture_run(lua_State *L, const std::string &code) {
  std::string error;
  // Loading and running each leave one message on failure, popped below, so callers' stacks stay
  // balanced.
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "error";
    lua_pop(L, 1);
  }
  return error;
}
