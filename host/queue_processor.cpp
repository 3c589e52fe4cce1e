/*
 * queue_processor.cpp: named worker threads that run one Lua function, job
 * after job, in a Lua state of their own. The function crosses into that
 * state as a dumped chunk, so it must not capture upvalues. A quit ends the
 * thread after the job it is running; jobs not yet started are dropped. The
 * state's shutdown listeners run on its thread as it ends, also when the
 * application terminates: termination asks every processor to quit and
 * waits a moment for them.
 */
#include <stdio.h>

#include <deque>
#include <system_error>
#include <thread>

#include "host_internal.h"
#include "locks.h"

static const char *kProcessorType = "ZoQueueProcessor";

namespace {

struct QueueProcessor {
  std::atomic<int> refs; /* the Lua object and the thread */
  std::string name;
  std::string chunk;
  Mutex lock;
  CondVar work;
  std::deque<ZoTransitCargo *> jobs GUARDED_BY(lock); /* lists of job values */
  bool quit GUARDED_BY(lock) = false;
};

/* The processors whose threads have not ended. A thread leaves the list
 * before it lets go of its processor, so every entry is alive. */
struct LiveProcessors {
  Mutex lock;
  CondVar ended;
  std::vector<QueueProcessor *> list GUARDED_BY(lock);
};

} // namespace

/* Never destroyed: a processor thread may still end while the process exits. */
static LiveProcessors *live_processors(void) {
  static LiveProcessors *live = new LiveProcessors();
  return live;
}

static void leave_live(QueueProcessor *p) {
  LiveProcessors *live = live_processors();
  MutexLock guard(&live->lock);
  for (size_t i = 0; i < live->list.size(); i++) {
    if (live->list[i] == p) {
      live->list.erase(live->list.begin() + i);
      break;
    }
  }
  live->ended.notify_all();
}

static void release_processor(QueueProcessor *p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  /* No other thread can hold the lock now; taking it keeps the rule simple. */
  std::deque<ZoTransitCargo *> left;
  {
    MutexLock guard(&p->lock);
    left.swap(p->jobs);
  }
  for (ZoTransitCargo *c : left) ZoTransitCargo_free(c);
  delete p;
}

/* Under lua_pcall: (processor function, job cargo as light userdata). */
static int run_one(lua_State *L) {
  ZoTransitCargo *job = (ZoTransitCargo *)lua_touserdata(L, 2);
  lua_settop(L, 1);
  int n = cargo_pushList(L, job);
  lua_call(L, n, 0);
  return 0;
}

static void processor_main(QueueProcessor *p) {
  std::string error;
  std::string chunkName = "=" + p->name;
  lua_State *L = host_newState(false, &error);
  if (L == nullptr) {
    fprintf(stderr, "zohost: queue processor '%s': cannot make its Lua state: %s\n",
            p->name.c_str(), error.c_str());
  } else if (luaL_loadbuffer(L, p->chunk.data(), p->chunk.size(), chunkName.c_str()) != 0) {
    fprintf(stderr, "zohost: queue processor '%s': %s\n", p->name.c_str(), lua_tostring(L, -1));
    lua_close(L);
    L = nullptr;
  }
  while (L != nullptr) {
    ZoTransitCargo *job;
    {
      MutexLock lock(&p->lock);
      while (!p->quit && p->jobs.empty()) p->work.wait(&p->lock);
      if (p->quit) break;
      job = p->jobs.front();
      p->jobs.pop_front();
    }
    lua_settop(L, 1);
    lua_pushcfunction(L, host_traceback);
    lua_pushcfunction(L, run_one);
    lua_pushvalue(L, 1);
    lua_pushlightuserdata(L, job);
    if (lua_pcall(L, 2, 0, 2) != 0) {
      const char *msg = lua_tostring(L, -1);
      fprintf(stderr, "zohost: queue processor '%s': %s\n", p->name.c_str(),
              msg != nullptr ? msg : "error object is not a string");
    }
    ZoTransitCargo_free(job);
    lua_settop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  if (L != nullptr) host_closeState(L);
  leave_live(p);
  release_processor(p);
  g_liveProcessors.fetch_sub(1);
  loop_wake();
}

/* ---- Lua objects ------------------------------------------------------ */

static QueueProcessor *check_processor(lua_State *L) {
  return *(QueueProcessor **)luaL_checkudata(L, 1, kProcessorType);
}

static void tell_quit(QueueProcessor *p) {
  {
    MutexLock guard(&p->lock);
    p->quit = true;
  }
  p->work.notify_all();
}

void processor_quitAll(double seconds) {
  LiveProcessors *live = live_processors();
  MutexLock lock(&live->lock);
  for (QueueProcessor *p : live->list) tell_quit(p);
  auto deadline = deadline_after(seconds);
  while (!live->list.empty() && live->ended.wait_until(&live->lock, deadline)) {
  }
}

/* processor:enqueue(key, ...): the key (nil) is not passed on; the other
 * values are the processor function's arguments. */
static int processor_enqueue(lua_State *L) {
  QueueProcessor *p = check_processor(L);
  int top = lua_gettop(L);
  ZoTransitCargo *c = cargo_newInHolder(L);
  cargo_encodeList(L, 3, top, c);
  bool accepted;
  {
    MutexLock guard(&p->lock);
    accepted = !p->quit;
    if (accepted) p->jobs.push_back(c);
  }
  if (!accepted) return luaL_error(L, "queue processor '%s' was told to quit", p->name.c_str());
  cargo_takeFromHolder(L, top + 1);
  p->work.notify_one();
  return 0;
}

static int processor_quit(lua_State *L) {
  tell_quit(check_processor(L));
  return 0;
}

static int processor_gc(lua_State *L) {
  QueueProcessor **slot = (QueueProcessor **)lua_touserdata(L, 1);
  if (slot == nullptr || *slot == nullptr) return 0;
  tell_quit(*slot);
  release_processor(*slot);
  *slot = nullptr;
  return 0;
}

static int processor_tostring(lua_State *L) {
  lua_pushfstring(L, "ZoQueueProcessor: %s", check_processor(L)->name.c_str());
  return 1;
}

static const luaL_Reg processor_methods[] = {
    {"enqueue", processor_enqueue},
    {"quit", processor_quit},
    {nullptr, nullptr},
};

static int dump_writer(lua_State *L, const void *p, size_t size, void *ud) {
  (void)L;
  luaL_addlstring((luaL_Buffer *)ud, (const char *)p, size);
  return 0;
}

/* makeQueueProcessor(name, processorFunction) */
int processor_luaMake(lua_State *L) {
  const char *name = luaL_optstring(L, 1, "unnamed");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  lua_Debug ar;
  lua_pushvalue(L, 2);
  lua_getinfo(L, ">Su", &ar);
  if (ar.what[0] == 'C') luaL_argerror(L, 2, "a Lua function expected, not a C function");
  if (ar.nups > 0) {
    return luaL_error(L,
                      "queue processor '%s': the processor function runs in its own Lua state "
                      "and must not use upvalues (it uses %d)",
                      name, ar.nups);
  }
  luaL_Buffer b;
  lua_pushvalue(L, 2);
  luaL_buffinit(L, &b);
  if (lua_dump(L, dump_writer, &b) != 0) return luaL_error(L, "cannot dump the processor function");
  luaL_pushresult(&b);
  size_t chunkLen;
  const char *chunk = lua_tolstring(L, -1, &chunkLen);

  QueueProcessor **slot = (QueueProcessor **)lua_newuserdata(L, sizeof(QueueProcessor *));
  *slot = nullptr;
  host_pushClassMetatable(L, kProcessorType, processor_methods, processor_gc, processor_tostring,
                          false);
  lua_setmetatable(L, -2);

  QueueProcessor *p = new QueueProcessor();
  p->refs.store(2);
  p->name = name;
  p->chunk.assign(chunk, chunkLen);
  bool started = true;
  g_liveProcessors.fetch_add(1);
  {
    LiveProcessors *live = live_processors();
    MutexLock guard(&live->lock);
    live->list.push_back(p);
  }
  try {
    std::thread(processor_main, p).detach();
  } catch (const std::system_error &) {
    started = false;
  }
  if (!started) {
    leave_live(p);
    g_liveProcessors.fetch_sub(1);
    delete p;
    return luaL_error(L, "queue processor '%s': cannot start its thread", name);
  }
  *slot = p;
  return 1;
}
