/*
 * transit_queue.cpp: thread-safe first-in first-out queues of cargo, shared
 * by counted references between native threads and Lua states, and their Lua
 * objects (enqueue, dequeue, count).
 */
#include <deque>

#include "host_internal.h"
#include "locks.h"

static const char *kQueueType = "ZoTransitQueue";
/* Longer waits than this are waits for ever. */
static const double kForeverSeconds = 1e9;

struct ZoTransitQueue {
  std::atomic<int> refs;
  Mutex lock;
  CondVar nonEmpty;
  std::deque<ZoTransitCargo *> items GUARDED_BY(lock);
  ZoTransitQueue_stringTaker taker GUARDED_BY(lock) = nullptr;
  void *takerData GUARDED_BY(lock) = nullptr;
};

struct ZoTransitString {
  std::string bytes; /* the cargo's encoding; the text is the tail */
  size_t offset;
  size_t len;
};

/* ---- native interface ------------------------------------------------- */

ZoTransitQueue *ZoTransitQueue_createQueue(int references) {
  ZoTransitQueue *q = new ZoTransitQueue();
  q->refs.store(references > 0 ? references : 1);
  return q;
}

void ZoTransitQueue_retain(ZoTransitQueue *q) {
  if (q != nullptr) q->refs.fetch_add(1, std::memory_order_relaxed);
}

void ZoTransitQueue_release(ZoTransitQueue *q) {
  if (q == nullptr || q->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  /* Items may hold references to other queues, freed one by one here. No
   * other thread can hold the lock now; taking it keeps the rule simple. */
  std::deque<ZoTransitCargo *> left;
  {
    MutexLock guard(&q->lock);
    left.swap(q->items);
  }
  for (ZoTransitCargo *c : left) ZoTransitCargo_free(c);
  delete q;
}

/* Gives whether the queue was empty before. */
static bool queue_put(ZoTransitQueue *q, ZoTransitCargo *c) {
  bool wasEmpty;
  {
    MutexLock guard(&q->lock);
    size_t offset, len;
    if (q->taker != nullptr && cargo_stringSpan(c, &offset, &len)) {
      ZoTransitQueue_stringTaker taker = q->taker;
      q->taker = nullptr;
      taker(q->takerData, c->bytes.data() + offset, len);
      ZoTransitCargo_free(c);
      return false;
    }
    wasEmpty = q->items.empty();
    q->items.push_back(c);
  }
  q->nonEmpty.notify_one();
  return wasEmpty;
}

void ZoTransitQueue_takeFirstString(ZoTransitQueue *q, ZoTransitQueue_stringTaker taker,
                                    void *data) {
  MutexLock guard(&q->lock);
  q->taker = taker;
  q->takerData = data;
}

/* Takes the next item, waiting as ZoTransitQueue_dequeueToLuaState says;
 * null when none came. */
static ZoTransitCargo *queue_take(ZoTransitQueue *q, int wait, double timeoutSeconds) {
  MutexLock lock(&q->lock);
  if (wait && (timeoutSeconds == 0 || timeoutSeconds >= kForeverSeconds)) {
    while (q->items.empty()) q->nonEmpty.wait(&q->lock);
  } else if (wait && timeoutSeconds > 0) {
    auto deadline = deadline_after(timeoutSeconds);
    while (q->items.empty() && q->nonEmpty.wait_until(&q->lock, deadline)) {
    }
  }
  if (q->items.empty()) return nullptr;
  ZoTransitCargo *c = q->items.front();
  q->items.pop_front();
  return c;
}

void ZoTransitQueue_enqueueAndReleaseCargo(ZoTransitQueue *q, ZoTransitCargo *c) {
  if (c == nullptr) return;
  if (q == nullptr) {
    ZoTransitCargo_free(c);
    return;
  }
  queue_put(q, c);
}

int ZoTransitQueue_enqueueAndTellEmpty(ZoTransitQueue *q, ZoTransitCargo *c) {
  if (q == nullptr) {
    ZoTransitCargo_free(c);
    return 0;
  }
  return c != nullptr && queue_put(q, c);
}

size_t ZoTransitQueue_count(ZoTransitQueue *q) {
  MutexLock guard(&q->lock);
  return q->items.size();
}

int ZoTransitQueue_dequeueToLuaState(ZoTransitQueue *q, lua_State *L, int wait,
                                     double timeoutSeconds) {
  ZoTransitCargo *c = queue_take(q, wait, timeoutSeconds);
  if (c == nullptr) return 0;
  /* The holder frees the cargo even when building the value raises. */
  cargo_pushHolder(L, c);
  cargo_push(L, c);
  ZoTransitCargo_free(cargo_takeFromHolder(L, -2));
  lua_remove(L, -2);
  return 1;
}

ZoTransitString *ZoTransitQueue_dequeueCopyOfString(ZoTransitQueue *q, double timeoutSeconds) {
  ZoTransitCargo *c = queue_take(q, 1, timeoutSeconds);
  if (c == nullptr) return nullptr;
  size_t offset, len;
  ZoTransitString *s = nullptr;
  if (cargo_stringSpan(c, &offset, &len)) {
    s = new ZoTransitString();
    s->bytes.swap(c->bytes);
    s->offset = offset;
    s->len = len;
  }
  ZoTransitCargo_free(c);
  return s;
}

/* The text is the tail of the encoding, so std::string's terminator ends it. */
const char *ZoTransitQueue_stringToCString(ZoTransitString *s, size_t *len) {
  if (len != nullptr) *len = s->len;
  return s->bytes.data() + s->offset;
}

void ZoTransitQueue_releaseString(ZoTransitString *s) { delete s; }

/* ---- Lua objects ------------------------------------------------------ */

ZoTransitQueue *queue_fromLua(lua_State *L, int idx) {
  ZoTransitQueue **slot = (ZoTransitQueue **)lua_touserdata(L, idx);
  if (slot == nullptr || lua_islightuserdata(L, idx) || !lua_getmetatable(L, idx)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, kQueueType);
  int same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? *slot : nullptr;
}

static ZoTransitQueue *check_queue(lua_State *L) {
  ZoTransitQueue *q = queue_fromLua(L, 1);
  if (q == nullptr) luaL_typerror(L, 1, kQueueType);
  return q;
}

ZoTransitQueue *ZoTransitQueue_checkRetainFromLua(lua_State *L, int idx) {
  ZoTransitQueue *q = queue_fromLua(L, idx);
  if (q == nullptr) luaL_typerror(L, idx, kQueueType);
  ZoTransitQueue_retain(q);
  return q;
}

/* queue:enqueue(value): any value that cargo carries. */
static int queue_enqueue(lua_State *L) {
  ZoTransitQueue *q = check_queue(L);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  if (lua_type(L, 2) == LUA_TSTRING) {
    /* A string's encoding raises nothing: it needs no holder (a reply). */
    size_t len;
    const char *s = lua_tolstring(L, 2, &len);
    ZoTransitCargo *c = ZoTransitQueue_newCargo();
    ZoTransitCargo_pushLString(c, s, len);
    queue_put(q, c);
    return 0;
  }
  ZoTransitCargo *c = cargo_newInHolder(L);
  cargo_encodeValue(L, 2, c);
  queue_put(q, cargo_takeFromHolder(L, 3));
  return 0;
}

/* queue:dequeue(wait, timeoutSeconds): the next value, or nothing. Without
 * `wait` it does not wait; with it, for ever unless a time-out above 0 is
 * given. */
static int queue_dequeue(lua_State *L) {
  ZoTransitQueue *q = check_queue(L);
  int wait = lua_toboolean(L, 2);
  double timeout = luaL_optnumber(L, 3, 0);
  if (wait && timeout < 0) luaL_argerror(L, 3, "time-out must not be negative");
  return ZoTransitQueue_dequeueToLuaState(q, L, wait, timeout);
}

static int queue_count(lua_State *L) {
  lua_pushinteger(L, (lua_Integer)ZoTransitQueue_count(check_queue(L)));
  return 1;
}

static int queue_gc(lua_State *L) {
  ZoTransitQueue **slot = (ZoTransitQueue **)lua_touserdata(L, 1);
  if (slot != nullptr && *slot != nullptr) {
    ZoTransitQueue_release(*slot);
    *slot = nullptr;
  }
  return 0;
}

static int queue_tostring(lua_State *L) {
  lua_pushfstring(L, "ZoTransitQueue: %p", (void *)check_queue(L));
  return 1;
}

static const luaL_Reg queue_methods[] = {
    {"count", queue_count},
    {"dequeue", queue_dequeue},
    {"enqueue", queue_enqueue},
    {nullptr, nullptr},
};

void ZoTransitQueue_pushQueue_L(lua_State *L, ZoTransitQueue *q) {
  ZoTransitQueue **slot = (ZoTransitQueue **)lua_newuserdata(L, sizeof(ZoTransitQueue *));
  *slot = nullptr;
  host_pushClassMetatable(L, kQueueType, queue_methods, queue_gc, queue_tostring, false);
  lua_setmetatable(L, -2);
  ZoTransitQueue_retain(q);
  *slot = q;
}

/* ZoAlternateUniverseSupport's native half: makeTransitQueue(). */
static int make_transit_queue(lua_State *L) {
  ZoTransitQueue *q = ZoTransitQueue_createQueue(1);
  ZoTransitQueue_pushQueue_L(L, q);
  ZoTransitQueue_release(q);
  return 1;
}

int ZoAlternateUniverseSupport_openNative(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, make_transit_queue);
  lua_setfield(L, -2, "makeTransitQueue");
  return 1;
}
