// Transit queues: order, waiting and time-outs, strings for native readers,
// and many threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The length is passed along so that zero bytes inside the string survive. The enqueue takes over
// the cargo, so it is not freed here.
void enqueueString(ZoTransitQueue *q, const std::string &s) {
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_pushLString(c, s.data(), s.size());
  ZoTransitQueue_enqueueAndReleaseCargo(q, c);
}

// The next string, or "<none>".
std::string takeString(ZoTransitQueue *q, double timeout) {
  // A null result has two causes: the time ran out, or the item taken was not a string.
  ZoTransitString *s = ZoTransitQueue_dequeueCopyOfString(q, timeout);
  if (s == nullptr) return "<none>";
  size_t len;
  const char *p = ZoTransitQueue_stringToCString(s, &len);
  // The text lies inside s, so it is copied, and its closing zero checked, before s is released.
  std::string out(p, len);
  EXPECT_EQ(p[len], '\0') << "the text is zero-ended for C readers";
  ZoTransitQueue_releaseString(s);
  return out;
}

TEST(TransitQueue, KeepsOrderAndCounts) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  for (const char *s : {"one", "two", "three"}) enqueueString(q, s);
  EXPECT_EQ(ZoTransitQueue_count(q), 3u);
  EXPECT_EQ(takeString(q, 0), "one");
  EXPECT_EQ(takeString(q, 0), "two");
  EXPECT_EQ(takeString(q, 0), "three");
  EXPECT_EQ(ZoTransitQueue_count(q), 0u);
  ZoTransitQueue_release(q);
}

// Both kinds of reader are timed, the native one and the Lua one. Only the lower bound of 50 ms is
// checked, so a slow machine cannot fail the test, and the steady clock ignores changes to the
// system time.
TEST(TransitQueue, TimedDequeueGivesNothingOnceTheTimeOutHasPassed) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  lua_State *L = fixture_newState();
  auto start = Clock::now();
  EXPECT_EQ(takeString(q, 0.05), "<none>");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  start = Clock::now();
  EXPECT_EQ(ZoTransitQueue_dequeueToLuaState(q, L, 1, 0.05), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(lua_gettop(L), 0) << "nothing pushed";
  EXPECT_EQ(ZoTransitQueue_dequeueToLuaState(q, L, 0, 0), 0) << "no wait";
  lua_close(L);
  ZoTransitQueue_release(q);
}

// For a waiting reader a time-out of 0 means no limit, not an immediate return. The delay makes it
// likely that the reader is already blocked when the item comes.
TEST(TransitQueue, ZeroTimeOutWaitsForTheItem) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  std::thread producer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    enqueueString(q, "late");
  });
  EXPECT_EQ(takeString(q, 0), "late");
  // The producer uses q without a reference of its own, so it must finish before the release.
  producer.join();
  ZoTransitQueue_release(q);
}

// Each call takes exactly one item: the first consumes the table and reports nothing, and the
// second finds the string behind it. The length 11 is 5 + 1 + 5, with the zero byte counted.
TEST(TransitQueue, StringsKeepZeroBytesAndOtherItemsAreDroppedForStringReaders) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  ZoTransitCargo *table = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(table, 0);
  ZoTransitQueue_enqueueAndReleaseCargo(q, table);
  enqueueString(q, std::string("async\0async", 11));
  EXPECT_EQ(takeString(q, 0.01), "<none>") << "a table is not a string";
  EXPECT_EQ(takeString(q, 0.01), std::string("async\0async", 11));
  ZoTransitQueue_release(q);
}

void takeInto(void *data, const char *text, size_t len) {
  static_cast<std::vector<std::string> *>(data)->emplace_back(text, len);
}

TEST(TransitQueue, TheFirstStringGoesToTheTakerAndTheRestIntoTheQueue) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  std::vector<std::string> taken;
  ZoTransitQueue_takeFirstString(q, takeInto, &taken);
  ZoTransitCargo *number = ZoTransitQueue_newCargo();
  ZoTransitCargo_pushNumber(number, 7);
  ZoTransitQueue_enqueueAndReleaseCargo(q, number); /* not a string: queued */
  enqueueString(q, std::string("fir\0st", 6));
  enqueueString(q, "second");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], std::string("fir\0st", 6));
  EXPECT_EQ(ZoTransitQueue_count(q), 2u);
  EXPECT_EQ(takeString(q, 0), "<none>") << "the number, dropped by a string reader";
  EXPECT_EQ(takeString(q, 0), "second");

  ZoTransitQueue_takeFirstString(q, takeInto, &taken);
  ZoTransitQueue_takeFirstString(q, nullptr, nullptr);
  enqueueString(q, "after the cancel");
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(takeString(q, 0), "after the cancel");
  ZoTransitQueue_release(q);
}

TEST(TransitQueue, LuaObjectsShareTheQueue) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  lua_State *L = fixture_newState();
  ZoTransitQueue_pushQueue_L(L, q);
  lua_setglobal(L, "q");
  ZoTransitQueue_release(q); // the Lua object keeps it alive
  EXPECT_EQ(fixture_run(L, "q:enqueue('from Lua'); assert(q:count() == 1)"), "");
  lua_getglobal(L, "q");
  ZoTransitQueue *again = ZoTransitQueue_checkRetainFromLua(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(again, q);
  EXPECT_EQ(takeString(again, 0), "from Lua");
  enqueueString(again, "from C");
  EXPECT_EQ(fixture_run(L, "assert(q:dequeue() == 'from C'); assert(q:dequeue() == nil)"), "");
  EXPECT_EQ(fixture_run(L, "q:enqueue(1); assert(q:dequeue(true, 0.01) == 1)"), "");
  EXPECT_NE(fixture_run(L, "q:dequeue(true, -1)").find("time-out"), std::string::npos);
  EXPECT_NE(fixture_run(L, "q.enqueue({}, 1)").find("ZoTransitQueue expected"), std::string::npos);
  lua_close(L);
  ZoTransitQueue_release(again);
}

TEST(TransitQueue, RetainFromLuaRaisesForOtherValues) {
  lua_State *L = fixture_newState();
  // The check raises a Lua error, so it must run inside a C function under lua_pcall. Outside a
  // protected call the error would end the program.
  lua_pushcfunction(L, [](lua_State *L) -> int {
    ZoTransitQueue_checkRetainFromLua(L, 1);
    return 0;
  });
  lua_newtable(L);
  ASSERT_NE(lua_pcall(L, 1, 0, 0), 0);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("ZoTransitQueue expected"), std::string::npos);
  lua_close(L);
}

// Every item from every producer arrives exactly once, and the items of one
// producer arrive at any one consumer in the order they were sent.
TEST(TransitQueue, ManyProducersAndConsumers) {
  const int kProducers = 4, kConsumers = 4, kItems = 5000;
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  std::vector<std::thread> threads;
  // One row of counters for each consumer, so the threads count without sharing elements. The rows
  // are added up after all threads have been joined.
  std::vector<std::vector<int>> seen(kConsumers, std::vector<int>(kProducers * kItems, 0));
  std::vector<bool> ordered(kConsumers, true);
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([q, p] {
      ZoTransitQueue_retain(q);
      for (int i = 0; i < kItems; i++) {
        ZoTransitCargo *c = ZoTransitQueue_newCargo();
        // The number holds both producer and position: item 7 of producer 2 is 2 * 5000 + 7 =
        // 10007, and the consumer gets them back as 10007 / 5000 = 2 and 10007 % 5000 = 7.
        ZoTransitCargo_pushNumber(c, p * kItems + i);
        ZoTransitQueue_enqueueAndReleaseCargo(q, c);
      }
      ZoTransitQueue_release(q);
    });
  }
  for (int k = 0; k < kConsumers; k++) {
    threads.emplace_back([q, k, &seen, &ordered] {
      lua_State *L = luaL_newstate();
      std::vector<int> last(kProducers, -1);
      for (;;) {
        if (ZoTransitQueue_dequeueToLuaState(q, L, 1, 0) == 0) continue;
        int n = (int)lua_tointeger(L, -1);
        lua_pop(L, 1);
        // Items are never negative, so -1 serves as the stop mark.
        if (n < 0) break;
        seen[k][n]++;
        // Gaps are fine, since other consumers take items too, but the position must rise. `last`
        // starts at -1 so that position 0 passes.
        if (n % kItems <= last[n / kItems]) ordered[k] = false;
        last[n / kItems] = n % kItems;
      }
      lua_close(L);
    });
  }
  // The stop marks may be enqueued only after all producers are done. They then lie behind every
  // item, and since each consumer quits after one mark, there is one for each.
  for (int p = 0; p < kProducers; p++) threads[p].join();
  for (int k = 0; k < kConsumers; k++) {
    ZoTransitCargo *c = ZoTransitQueue_newCargo();
    ZoTransitCargo_pushNumber(c, -1);
    ZoTransitQueue_enqueueAndReleaseCargo(q, c);
  }
  // The producers fill the first kProducers places of the vector, so the consumers start after
  // them.
  for (int k = 0; k < kConsumers; k++) threads[kProducers + k].join();
  for (int n = 0; n < kProducers * kItems; n++) {
    // A sum of 0 would mean a lost item, and 2 one that was delivered twice.
    int total = 0;
    for (int k = 0; k < kConsumers; k++) total += seen[k][n];
    ASSERT_EQ(total, 1) << "item " << n;
  }
  for (int k = 0; k < kConsumers; k++) EXPECT_TRUE(ordered[k]) << "consumer " << k;
  ZoTransitQueue_release(q);
}

} // namespace
