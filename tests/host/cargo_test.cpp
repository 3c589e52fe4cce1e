// Cargo: values that leave one Lua state (or native code) and arrive in
// another as one Lua value.
#include <gtest/gtest.h>

#include <math.h>

#include "host_fixture.h"

namespace {

// Sends the value of `expr` from one state through a queue into another,
// where it becomes the global `got`; returns "" or the error.
struct TwoStates : ::testing::Test {
  lua_State *from = fixture_newState();
  lua_State *to = fixture_newState();
  // The fixture owns this reference. The Lua object that SetUp makes in `from` shares the same
  // queue, so TearDown gives back the fixture's share separately.
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);

  void SetUp() override {
    ZoTransitQueue_pushQueue_L(from, q);
    lua_setglobal(from, "q");
  }
  // Closing the states first finalises the Lua queue objects while the fixture still holds its
  // reference, so the queue itself goes last.
  void TearDown() override {
    lua_close(from);
    lua_close(to);
    ZoTransitQueue_release(q);
  }
  // The expression is pasted into a chunk, so `from` evaluates it and any error raised by enqueue
  // comes back as text before anything is dequeued.
  std::string send(const std::string &expr) {
    std::string error = fixture_run(from, "q:enqueue(" + expr + ")");
    if (!error.empty()) return error;
    // The first 0 means do not wait: a value that failed to arrive shows up as "nothing arrived"
    // instead of hanging the test. On success the value is on top of the stack of `to`, and
    // lua_setglobal pops it.
    if (ZoTransitQueue_dequeueToLuaState(q, to, 0, 0) != 1) return "nothing arrived";
    lua_setglobal(to, "got");
    return "";
  }
};

// Each value is Lua source that is evaluated twice, once in `from` to be sent and once in `to` to
// be compared with what arrived. The doubled backslashes leave the escapes to Lua, so the binary
// string is six bytes long and ends in a zero byte.
TEST_F(TwoStates, ValuesArriveWhole) {
  struct Case {
    const char *name;
    const char *value;
  } cases[] = {
      {"nil", "nil"},
      {"booleans", "true"},
      {"integer", "42"},
      {"fraction", "-0.125"},
      {"huge", "1e308"},
      {"empty string", "''"},
      {"binary string", "'a\\0b\\0\\255\\0'"},
      {"long string", "string.rep('x\\0', 100000)"},
      {"nested tables", "{ a = { b = { c = 'deep', [1] = false } }, [2] = 3.5, [true] = 'key' }"},
      {"list", "{ 1, 2, 'three', { 4 } }"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send(c.value), "");
    EXPECT_EQ(fixture_run(to, std::string("assert(same(got, ") + c.value + "), 'differs')"), "");
  }
}

// The same table is reached twice here, but neither path leads back to a table that is still being
// walked. A cycle check that only remembered visited tables would wrongly refuse it.
TEST_F(TwoStates, ATableSharedByTwoBranchesIsNotACycle) {
  ASSERT_EQ(fixture_run(from, "shared = { 'x' }"), "");
  ASSERT_EQ(send("{ a = shared, b = { shared } }"), "");
  EXPECT_EQ(fixture_run(to, "assert(got.a[1] == 'x' and got.b[1][1] == 'x')"), "");
}

TEST_F(TwoStates, ValuesThatCannotCrossRaiseOnTheSendingSide) {
  struct Case {
    const char *name;
    const char *setup;
    const char *value;
    const char *message;
  } cases[] = {
      {"function", "", "print", "cannot carry a function"},
      {"function in a table", "", "{ callback = function() end }",
       "a function (at key 'callback')"},
      {"foreign userdata", "", "io.stdout", "neither a transit queue nor a main-thread action"},
      {"coroutine", "", "coroutine.create(function() end)", "cannot carry a thread"},
      {"cycle", "t = {}; t.self = t", "t", "a table that contains itself"},
      {"deep cycle", "t = { { {} } }; t[1][1][1] = t", "t", "a table that contains itself"},
      {"too deep", "t = {}; local x = t; for i = 1, 200 do x[1] = {}; x = x[1] end", "t",
       "nested deeper"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fixture_run(from, c.setup), "");
    std::string error = send(c.value);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(ZoTransitQueue_count(q), 0u) << "nothing was enqueued";
  }
}

// The answer is enqueued through the copy in `to` and read through the original in `from`, which
// works only if both objects refer to one queue and not to a copy of it.
TEST_F(TwoStates, QueuesCrossAsTheSameQueue) {
  ZoTransitQueue *inner = ZoTransitQueue_createQueue(1);
  ZoTransitQueue_pushQueue_L(from, inner);
  lua_setglobal(from, "inner");
  ASSERT_EQ(send("{ reply = inner }"), "");
  EXPECT_EQ(fixture_run(to, "got.reply:enqueue('answer')"), "");
  EXPECT_EQ(fixture_run(from, "assert(inner:dequeue() == 'answer')"), "");
  ZoTransitQueue_release(inner);
}

TEST(Cargo, NativeTablesNestAndNilValuesLeaveTheirKeysOut) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  ZoTransitQueue *reply = ZoTransitQueue_createQueue(1);
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 6);
  ZoTransitCargo_pushString(c, "method");
  ZoTransitCargo_pushString(c, "POST");
  ZoTransitCargo_pushString(c, "absent");
  ZoTransitCargo_pushNil(c);
  ZoTransitCargo_pushString(c, "body");
  ZoTransitCargo_pushLString(c, "x\0y", 3);
  ZoTransitCargo_pushString(c, "queue");
  ZoTransitCargo_pushTransitQueue(c, reply);
  ZoTransitCargo_pushString(c, "headers");
  ZoTransitCargo_newTable(c, 2);
  ZoTransitCargo_pushString(c, "Host");
  ZoTransitCargo_pushString(c, "localhost");
  ZoTransitCargo_pushNumber(c, NAN); // a key Lua cannot hold
  ZoTransitCargo_pushBoolean(c, 1);
  ZoTransitCargo_pushString(c, "ssl");
  ZoTransitCargo_pushBoolean(c, 0);
  ZoTransitQueue_enqueueAndReleaseCargo(q, c);
  ZoTransitQueue_release(reply); // the cargo holds its own reference

  lua_State *L = fixture_newState();
  ASSERT_EQ(ZoTransitQueue_dequeueToLuaState(q, L, 0, 0), 1);
  lua_setglobal(L, "got");
  EXPECT_EQ(fixture_run(L, R"(
    local n = 0
    for _ in pairs(got) do n = n + 1 end
    assert(n == 5, "five keys, not " .. n)
    assert(got.method == "POST" and got.body == "x\0y" and got.ssl == false)
    assert(got.headers.Host == "localhost" and next(got.headers, "Host") == nil)
    got.queue:enqueue("reply")
    assert(got.queue:dequeue() == "reply")
  )"),
            "");
  lua_close(L);
  ZoTransitQueue_release(q);
}

TEST(Cargo, ShortNativeCargoReadsAsNil) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 3); // three pairs announced, one given
  ZoTransitCargo_pushString(c, "only");
  ZoTransitCargo_pushNumber(c, 1);
  ZoTransitQueue_enqueueAndReleaseCargo(q, c);
  ZoTransitQueue_enqueueAndReleaseCargo(q, ZoTransitQueue_newCargo()); // empty
  lua_State *L = fixture_newState();
  ASSERT_EQ(ZoTransitQueue_dequeueToLuaState(q, L, 0, 0), 1);
  lua_setglobal(L, "got");
  EXPECT_EQ(fixture_run(L, "assert(same(got, { only = 1 }))"), "");
  ASSERT_EQ(ZoTransitQueue_dequeueToLuaState(q, L, 0, 0), 1);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_close(L);
  ZoTransitQueue_release(q);
}

// This covers the path where a cargo is never enqueued. The cargo took its own reference to q, so
// freeing it must give that reference back, or the final release would leave the queue allocated.
TEST(Cargo, UnsentCargoIsFreedWithItsReferences) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_pushTransitQueue(c, q);
  ZoTransitCargo_free(c);
  // The queue is still ours alone: one release frees it (ASan checks).
  ZoTransitQueue_release(q);
}

} // namespace
