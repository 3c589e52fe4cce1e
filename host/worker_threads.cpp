/*
 * worker_threads.cpp: the pool of worker threads that runs posted namespace
 * functions, each thread with its own Lua state. The pool grows while jobs
 * wait and no thread is idle (up to kMaxWorkers), so a job that blocks its
 * thread, as an HTTP request does, never holds up another.
 */
#include <stdio.h>
#include <string.h>

#include <deque>
#include <system_error>
#include <thread>

#include "host_internal.h"
#include "locks.h"

namespace {

struct Pool {
  Mutex lock;
  CondVar work;
  std::deque<WorkerJob *> jobs GUARDED_BY(lock);
  /* The length of jobs, for threads that look without the lock. */
  std::atomic<size_t> queued{0};
  std::vector<std::thread> threads GUARDED_BY(lock);
  int idle GUARDED_BY(lock) = 0;
  /* Idle threads spinning for the next job rather than sleeping. */
  int awake GUARDED_BY(lock) = 0;
  bool stopping GUARDED_BY(lock) = false;
};

/* Results that lend strings to the main thread (see ZoTransitCargo). */
struct Loan {
  Mutex lock;
  CondVar back;
  bool returned GUARDED_BY(lock) = false;
};

} // namespace

static const int kMaxWorkers = 64;
/* How long a thread that has just ended a job looks for the next before it
 * sleeps: the next request of a sequence comes within this. */
static const double kSpinSeconds = 200e-6;
/* Result strings this long are lent rather than copied into the cargo: the
 * worker waits for the main thread to take its copy, which for a large body
 * costs less than the copy it saves. */
static const size_t kLendFrom = 1u << 20;

/* The completion gets the results as arguments on the main thread, where a
 * C function can hold at most LUAI_MAXCSTACK (8000) values; more would
 * bring down the main loop instead of failing this one job. */
static const int kMaxResults = 7000;

/* Never destroyed: a worker may still hold it while the process exits. */
static Pool *the_pool(void) {
  static Pool *pool = new Pool();
  return pool;
}

void worker_freeJob(WorkerJob *job) {
  if (job == nullptr) return;
  ZoTransitCargo_free(job->params);
  ZoTransitCargo_free(job->results);
  delete job;
}

static ZoTransitCargo *error_list(const char *message, size_t len) {
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 2);
  ZoTransitCargo_pushNumber(c, 1);
  ZoTransitCargo_pushLString(c, message, len);
  ZoTransitCargo_pushString(c, "n");
  ZoTransitCargo_pushNumber(c, 1);
  return c;
}

/* Runs in the worker's state under lua_pcall, with the job as light
 * userdata: finds the function (importing the namespace when the state
 * does not have it yet), calls it and packs its results. */
static int job_call(lua_State *L) {
  WorkerJob *job = (WorkerJob *)lua_touserdata(L, 1);
  const char *ns = job->nameSpace.c_str();
  const char *func = job->func.c_str();
  lua_settop(L, 0);
  lua_getglobal(L, ns);
  if (!lua_istable(L, -1)) {
    /* A register function publishes the namespace as a global; a module
     * is its own namespace. */
    lua_pop(L, 1);
    lua_getglobal(L, "import");
    lua_pushstring(L, ns);
    lua_call(L, 1, 1);
    lua_getglobal(L, ns);
    if (lua_istable(L, 2)) {
      lua_replace(L, 1);
    } else {
      lua_pop(L, 1);
    }
    if (!lua_istable(L, 1)) return luaL_error(L, "no namespace '%s' in worker threads", ns);
  }
  lua_getfield(L, 1, func);
  if (!lua_isfunction(L, -1)) return luaL_error(L, "namespace '%s' has no function '%s'", ns, func);
  int base = lua_gettop(L);
  int n = cargo_pushList(L, job->params);
  lua_call(L, n, LUA_MULTRET);
  int last = lua_gettop(L);
  if (last - base + 1 > kMaxResults) {
    return luaL_error(L, "%s.%s returned %d values; a completion takes at most %d", ns, func,
                      last - base + 1, kMaxResults);
  }
  luaL_checkstack(L, 4, "worker results"); /* the holder, the encoder's tables and keys */
  ZoTransitCargo *c = cargo_newInHolder(L);
  c->lendFrom = kLendFrom;
  cargo_encodeList(L, base, last, c);
  job->results = cargo_takeFromHolder(L, last + 1);
  job->ok = true;
  /* The results stay on the stack: they hold the lent strings. */
  lua_settop(L, last);
  return last - base + 1;
}

/* Leaves the job's results (or its error) on the worker's stack. */
static void run_job(lua_State *L, WorkerJob *job) {
  lua_pushcfunction(L, job_call);
  lua_pushlightuserdata(L, job);
  if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) {
    size_t len;
    const char *msg = lua_tolstring(L, -1, &len);
    if (msg == nullptr) msg = "error object is not a string", len = strlen(msg);
    ZoTransitCargo_free(job->results);
    job->results = error_list(msg, len);
    job->ok = false;
  }
}

static void loan_returned(void *arg) {
  Loan *loan = (Loan *)arg;
  /* Notified under the lock: the waiter may free the loan once it has it. */
  MutexLock guard(&loan->lock);
  loan->returned = true;
  loan->back.notify_one();
}

/* A thread that is done with its job counts as idle, so that the next job
 * starts no thread. */
static void become_idle(Pool *pool) {
  MutexLock lock(&pool->lock);
  pool->idle++;
}

/* The next job of an idle thread; null when the pool stops. A job posted
 * while the thread spins needs no wake-up. */
static WorkerJob *next_job(Pool *pool) {
  {
    MutexLock lock(&pool->lock);
    pool->awake++;
  }
  host_spinFor(kSpinSeconds, [pool] { return pool->queued.load(std::memory_order_relaxed) > 0; });
  MutexLock lock(&pool->lock);
  pool->awake--;
  while (!pool->stopping && pool->jobs.empty()) pool->work.wait(&pool->lock);
  pool->idle--;
  if (pool->jobs.empty()) return nullptr;
  WorkerJob *job = pool->jobs.front();
  pool->jobs.pop_front();
  pool->queued.store(pool->jobs.size(), std::memory_order_relaxed);
  return job;
}

/* Hands the job's results to the main thread and cleans the state up for
 * the next job. */
static void finish_job(Pool *pool, lua_State *L, WorkerJob *job) {
  ZoTransitCargo *results = job->results;
  bool lent = results != nullptr && !results->lent.empty();
  /* Queues and actions that crossed with the job are let go of before its
   * completion runs, as the caller may count on; plain values need not
   * wait for the collection. */
  bool heldRefs = !job->params->refs.empty() || (results != nullptr && !results->refs.empty());
  bool early = !lent && !heldRefs;
  Loan loan;
  if (early) {
    /* Idle first: the completion may post the next job at once. */
    become_idle(pool);
    loop_postCompletion(job);
  } else if (lent) {
    /* The main thread reads the lent strings from this state's stack; the
     * state is not touched until it has its copies. */
    results->onFree = loan_returned;
    results->onFreeArg = &loan;
    loop_postCompletion(job);
    MutexLock lock(&loan.lock);
    while (!loan.returned) loan.back.wait(&loan.lock);
  }
  /* A full collection lets go of the queues and actions that the job's
   * values held, so that they do not keep the host alive. */
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  if (early) return;
  become_idle(pool);
  if (!lent) loop_postCompletion(job);
}

static void worker_main(void) {
  Pool *pool = the_pool();
  std::string error;
  lua_State *L = host_newState(false, &error);
  become_idle(pool);
  for (;;) {
    WorkerJob *job = next_job(pool);
    if (job == nullptr) break;
    if (L == nullptr) {
      std::string msg = "cannot make a worker Lua state: " + error;
      job->results = error_list(msg.data(), msg.size());
      job->ok = false;
      become_idle(pool);
      loop_postCompletion(job);
      continue;
    }
    run_job(L, job);
    finish_job(pool, L, job);
  }
  if (L != nullptr) host_closeState(L);
}

static void submit(WorkerJob *job) {
  Pool *pool = the_pool();
  g_jobsInFlight.fetch_add(1);
  g_lastJobPosted.store(host_monotonicSeconds(), std::memory_order_relaxed);
  bool wake;
  {
    MutexLock guard(&pool->lock);
    pool->jobs.push_back(job);
    pool->queued.store(pool->jobs.size(), std::memory_order_relaxed);
    /* The spinning threads take as many jobs; more need a sleeper woken. */
    wake = (int)pool->jobs.size() > pool->awake;
    if ((int)pool->jobs.size() > pool->idle && (int)pool->threads.size() < kMaxWorkers) {
      try {
        pool->threads.emplace_back(worker_main);
      } catch (const std::system_error &e) {
        fprintf(stderr, "zohost: cannot start a worker thread: %s\n", e.what());
      }
    }
  }
  if (wake) pool->work.notify_one();
}

void worker_stopPool(void) {
  Pool *pool = the_pool();
  std::vector<std::thread> threads;
  {
    MutexLock guard(&pool->lock);
    pool->stopping = true;
    threads.swap(pool->threads);
  }
  pool->work.notify_all();
  for (std::thread &t : threads) t.join();
}

/* The number of positional parameters: `n` when the list has one, else
 * the highest positive integer key, so that holes keep their places. */
static int param_count(lua_State *L, int t) {
  lua_getfield(L, t, "n");
  if (lua_type(L, -1) == LUA_TNUMBER) {
    int n = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n > 0 ? n : 0;
  }
  lua_pop(L, 1);
  lua_Number max = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > max) max = lua_tonumber(L, -1);
  }
  return (int)max;
}

/* post(namespace, func, params, completion): params is a list or nil;
 * completion a function of the main state, or nil. */
static int worker_post(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  if (!lua_isnoneornil(L, 4)) luaL_checktype(L, 4, LUA_TFUNCTION);
  lua_settop(L, 4);
  if (!lua_isnil(L, 4) && !host_isMainState(L)) {
    return luaL_error(L, "a completion runs on the main thread: post it from the main Lua state");
  }
  int n = lua_isnil(L, 3) ? 0 : param_count(L, 3);
  luaL_checkstack(L, n + 4, "too many parameters");
  for (int i = 1; i <= n; i++) lua_rawgeti(L, 3, i);
  ZoTransitCargo *params = cargo_newInHolder(L);
  int holder = lua_gettop(L);
  cargo_encodeList(L, 5, holder - 1, params);
  int ref = LUA_NOREF;
  if (!lua_isnil(L, 4)) {
    lua_pushvalue(L, 4);
    ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  WorkerJob *job = new WorkerJob();
  job->nameSpace = lua_tostring(L, 1);
  job->func = lua_tostring(L, 2);
  job->params = cargo_takeFromHolder(L, holder);
  job->completionRef = ref;
  job->ok = false;
  job->results = nullptr;
  submit(job);
  return 0;
}

static const luaL_Reg worker_functions[] = {
    {"makeMainThreadAction", action_luaMake},
    {"makeQueueProcessor", processor_luaMake},
    {"post", worker_post},
    {nullptr, nullptr},
};

int ZoWorkerThreads_openNative(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, nullptr, worker_functions);
  return 1;
}
