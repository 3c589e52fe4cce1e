// Direct objects, namespaces and the argument helpers, as toolkit code uses
// them from a Lua state.
#include <gtest/gtest.h>

#include <string.h>

#include "host_fixture.h"

namespace {

struct Counter {
  int value;
  char label[16];
};

// Counts the __gc calls across all Counter objects. It is global because the objects are already
// being destroyed when the calls happen.
int g_collected;

// Index 1 is the object itself, so the first real argument is at 2. With a value of 5, add(2)
// stores 7 and returns it.
int counterAdd(void *payload, lua_State *L) {
  Counter *c = (Counter *)payload;
  c->value += (int)ZoLua_checkInteger(L, 2);
  lua_pushinteger(L, c->value);
  return 1;
}

int counterNothing(void *, lua_State *) { return 0; }

// Pushes a second result on purpose: reading the property must yield the number and ignore the
// string.
int counterGetValue(void *payload, lua_State *L) {
  lua_pushinteger(L, ((Counter *)payload)->value);
  lua_pushliteral(L, "second results are dropped");
  return 2;
}

int counterGetLabel(void *payload, lua_State *L) {
  lua_pushstring(L, ((Counter *)payload)->label);
  return 1;
}

int counterSetLabel(void *payload, lua_State *L) {
  size_t len;
  const char *s = ZoLua_checkString(L, 3, &len);
  snprintf(((Counter *)payload)->label, sizeof((Counter *)payload)->label, "%s", s);
  return 0;
}

int counterGc(void *payload, lua_State *) {
  (void)payload;
  g_collected++;
  return 0;
}

// The row of NULLs ends the list. "__gc" sits among the methods but is meant for the collector
// alone, and scripts that read c.__gc get nil.
const ZoDirectMethod kMethods[] = {
    {"add", counterAdd},
    {"__gc", counterGc},
    {NULL, NULL},
};
// Each row holds a name, a getter and a setter. A NULL setter makes the property read-only, so
// assigning to "value" raises.
const ZoDirectProperty kProperties[] = {
    {"value", counterGetValue, NULL},
    {"label", counterGetLabel, counterSetLabel},
    {"nothing", counterNothing, NULL},
    {NULL, NULL, NULL},
};
const ZoDirectClass kCounter = {"Counter", sizeof(Counter), kMethods, kProperties};
// A second class without methods or properties, used to offer an object of the wrong class where a
// Counter is required.
const ZoDirectClass kOther = {"Other", 8, nullptr, nullptr};

// The starting value is optional and defaults to 0. The label is not set here, yet the tests
// expect a new one to be empty, so this relies on the payload arriving zeroed. The new object is
// already on the stack, hence the return of 1.
int newCounter(lua_State *L) {
  int value = (int)luaL_optinteger(L, 1, 0);
  Counter *c = (Counter *)ZoDirectObject_checkPushAllocToLua(L, &kCounter);
  if (c == nullptr) ZoLua_throwProgramError(L, "Assertion failed: %s", "c != 0");
  c->value = value;
  return 1;
}

int newOther(lua_State *L) {
  ZoDirectObject_checkPushAllocToLua(L, &kOther);
  return 1;
}

// Gives scripts a way to run the class check from a plain C function. The payload is ignored
// because only the raised error matters.
int payloadOf(lua_State *L) {
  ZoDirectObject_checkPayload(L, 1, &kCounter);
  return 0;
}

struct DirectObject : ::testing::Test {
  lua_State *L = fixture_newState();
  void SetUp() override {
    // The TearDown of an earlier test closes its state and so collects objects too. Without this
    // reset those calls would be counted in the next test.
    g_collected = 0;
    lua_register(L, "newCounter", newCounter);
    lua_register(L, "newOther", newOther);
    lua_register(L, "payloadOf", payloadOf);
  }
  void TearDown() override { lua_close(L); }
};

TEST_F(DirectObject, MethodsThenGettersThenSetters) {
  EXPECT_EQ(fixture_run(L, R"(
    local c = newCounter(5)
    assert(c:add(2) == 7)
    assert(c.value == 7, "a getter's first result")
    assert(c.nothing == nil, "a getter without results")
    assert(c.missing == nil, "unknown keys read as nil")
    assert(c.label == "")
    c.label = "hello"
    assert(c.label == "hello")
    assert(c.__gc == nil, "__gc is for the collector only")
    assert(tostring(c):find("^Counter: "))
  )"),
            "");
}

TEST_F(DirectObject, MisuseRaises) {
  struct Case {
    const char *name;
    const char *code;
    const char *message;
  } cases[] = {
      {"read-only property", "newCounter().value = 1", "property 'value' of Counter is read-only"},
      {"unknown property", "newCounter().colour = 1", "Counter has no property 'colour' to set"},
      {"method called with a dot", "newCounter().add(1)",
       "bad argument #1 to 'add' (Counter expected, got number)"},
      {"another class as self", "local c = newCounter(); c.add(newOther(), 1)",
       "Counter expected, got userdata"},
      {"method argument", "newCounter():add('x')", "number expected"},
      {"payload of another class", "payloadOf(newOther())", "Counter expected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = fixture_run(L, c.code);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST_F(DirectObject, CollectionRunsGcOnce) {
  ASSERT_EQ(fixture_run(L, "for i = 1, 10 do newCounter(i) end collectgarbage() collectgarbage()"),
            "");
  EXPECT_EQ(g_collected, 10);
  ASSERT_EQ(fixture_run(L, "keep = newCounter()"), "");
  lua_close(L);
  L = fixture_newState();
  EXPECT_EQ(g_collected, 11) << "closing the state collects the rest";
}

int add(lua_State *L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) + luaL_checknumber(L, 2));
  return 1;
}

int twice(lua_State *L) {
  lua_pushnumber(L, 2 * luaL_checknumber(L, 1));
  return 1;
}

TEST(Namespace, FunctionsJoinANamedGlobalTable) {
  lua_State *L = fixture_newState();
  const luaL_Reg first[] = {{"add", add}, {NULL, NULL}};
  const luaL_Reg second[] = {{"twice", twice}, {NULL, NULL}};
  ZoNamespace_exportFunctions(L, "private_Test", first);
  ZoNamespace_exportFunctions(L, "private_Test", second);
  EXPECT_EQ(lua_gettop(L), 0) << "the stack is left as it was";
  EXPECT_EQ(fixture_run(L, "assert(private_Test.add(1, 2) == 3 and private_Test.twice(4) == 8)"),
            "");
  lua_close(L);
}

// Runs f under lua_pcall with the table { n = 1, b = true, s = "text",
// num = 3 } as argument 1; returns "" or the error.
std::string withTable(lua_CFunction f) {
  lua_State *L = fixture_newState();
  // lua_pcall needs the function below its argument. fixture_run leaves the stack as it found it,
  // so the table pushed afterwards lands directly above f.
  lua_pushcfunction(L, f);
  if (fixture_run(L, "t = { n = 1, b = true, s = 'text', num = 3 }") != "") return "setup";
  lua_getglobal(L, "t");
  std::string error;
  // The message belongs to the state, so it is copied into a std::string before lua_close frees
  // it.
  if (lua_pcall(L, 1, 0, 0) != 0) error = lua_tostring(L, -1);
  lua_close(L);
  return error;
}

TEST(Arguments, TableFieldsHaveTypesAndDefaults) {
  EXPECT_EQ(withTable([](lua_State *L) -> int {
              size_t len;
              if (ZoLuaTable_optNumber(L, 1, "n", 9) != 1) ZoLua_throwProgramError(L, "n");
              if (ZoLuaTable_optNumber(L, 1, "missing", 9) != 9)
                ZoLua_throwProgramError(L, "default");
              if (ZoLuaTable_optBoolean(L, 1, "b", 0) != 1) ZoLua_throwProgramError(L, "b");
              if (ZoLuaTable_optBoolean(L, 1, "missing", 1) != 1)
                ZoLua_throwProgramError(L, "bool default");
              const char *s = ZoLuaTable_checkNativeString(L, 1, "s", &len);
              if (strcmp(s, "text") != 0 || len != 4) ZoLua_throwProgramError(L, "s");
              s = ZoLuaTable_optNativeString(L, 1, "missing", "dflt", &len);
              if (strcmp(s, "dflt") != 0 || len != 4) ZoLua_throwProgramError(L, "string default");
              if (ZoLua_optString(L, 5, "x", &len)[0] != 'x' || len != 1)
                ZoLua_throwProgramError(L, "optString");
              return 0;
            }),
            "");
  EXPECT_EQ(withTable([](lua_State *L) -> int {
              ZoLuaTable_optNumber(L, 1, "s", 0);
              return 0;
            }),
            "field 's' must be a number, not string");
  EXPECT_EQ(withTable([](lua_State *L) -> int {
              ZoLuaTable_optBoolean(L, 1, "n", 0);
              return 0;
            }),
            "field 'n' must be a boolean, not number");
  EXPECT_EQ(withTable([](lua_State *L) -> int {
              ZoLuaTable_checkNativeString(L, 1, "num", NULL);
              return 0;
            }),
            "field 'num' must be a string, not number")
      << "a converted number would not outlive the call";
  EXPECT_EQ(withTable([](lua_State *L) -> int {
              ZoLuaTable_checkNativeString(L, 1, "missing", NULL);
              return 0;
            }),
            "field 'missing' must be a string, not nil");
}

// The static array starts zeroed and only 5000 of its 5001 bytes are filled, so it ends in a zero.
// The expected length is 18 + 5000 + 7 = 5025, which a message cut to a smaller fixed buffer would
// miss.
TEST(Arguments, ProgramErrorsCarryTheWholeText) {
  std::string error = withTable([](lua_State *L) -> int {
    static char big[5001];
    memset(big, 'x', 5000);
    ZoLua_throwProgramError(L, "Assertion failed: %s (%zu)", big, strlen(big));
  });
  EXPECT_EQ(error.size(), strlen("Assertion failed: ") + 5000 + strlen(" (5000)"));
}

TEST(NativeStrings, CopiesStopAtCharacterBoundaries) {
  // Room for five bytes and the closing zero. The four letters and the three-byte euro sign would
  // need seven, so the copy stops after "abcd" instead of splitting the sign. The returned count
  // leaves out the zero.
  char out[6];
  EXPECT_EQ(UTF16ToUTF8("abc", 3, out, sizeof out), 3u);
  EXPECT_STREQ(out, "abc");
  // "abcd€": the euro sign's three bytes do not fit after the four letters.
  EXPECT_EQ(UTF16ToUTF8("abcd\xE2\x82\xAC", 7, out, sizeof out), 4u);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(UTF16ToUTF8("", 0, out, sizeof out), 0u);
  // With a size of 0 there is no room even for the closing zero, so the result is 0.
  EXPECT_EQ(UTF16ToUTF8("abc", 3, out, 0), 0u);
}

} // namespace
