/*
 * main_loop.cpp: how other threads reach the main thread. Triggers,
 * completions and registry releases are posted as messages; a pipe wakes
 * the main thread when it sleeps in ZoEventLoop's native `next`, and only
 * then: a message posted while it is awake is seen without one. SIGINT and
 * SIGTERM only set a flag and write to the same pipe, so the shutdown
 * listeners run as an ordinary task. Native code with descriptors of its
 * own (the Avahi link) joins the same poll as a poll source.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <vector>

#include "host_internal.h"
#include "locks.h"

namespace {

enum MessageKind { MSG_ACTION, MSG_COMPLETION, MSG_UNREF };

struct LoopMessage {
  MessageKind kind;
  ZoMainThreadAction *action;
  WorkerJob *job;
  int ref;
};

struct MainLoop {
  Mutex lock;
  std::deque<LoopMessage> messages GUARDED_BY(lock);
  /* The length of messages, for the main thread's look without the lock. */
  std::atomic<size_t> queued{0};
  bool closed GUARDED_BY(lock) = false; /* the main state is gone: nothing will take them */
  /* The main thread waits for the pipe; the next post writes to it. */
  bool sleeping GUARDED_BY(lock) = false;
  int wakeRead;
  int wakeWrite;
};

} // namespace

std::atomic<long> g_jobsInFlight{0};
std::atomic<double> g_lastJobPosted{0};
std::atomic<long> g_liveProcessors{0};

/* Written by the signal handler, on whichever thread it runs: lock-free
 * atomics are safe there. */
static std::atomic<int> g_signal{0};
static std::atomic<int> g_signalCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
static int g_wakeWrite = -1;
static bool g_signalDelivered = false;
/* How long after a job is posted the main thread looks for its completion
 * rather than sleep: a short request's completion comes sooner than a
 * sleep and the wake-up that ends it. */
static const double kSpinSeconds = 200e-6;
/* Main thread only, like the waits that use it. */
static const LoopPollSource *g_pollSource = nullptr;
/* When the main thread last took a trigger. The trigger of a kept
 * connection's request or of a WebSocket's message is often followed by
 * the next within a round trip, which a short look finds without a sleep
 * and the wake-up that ends it. */
static double g_lastActionRun = 0;

/* Never destroyed: threads may still post while the process exits. */
static MainLoop *the_loop(void) {
  static MainLoop *loop = [] {
    MainLoop *l = new MainLoop();
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds[0] = fds[1] = -1;
    }
    l->wakeRead = fds[0];
    l->wakeWrite = fds[1];
    g_wakeWrite = fds[1];
    return l;
  }();
  return loop;
}

/* What a message holds, freed without running it. */
static void drop_message(const LoopMessage &m) {
  if (m.kind == MSG_ACTION) ZoMainThreadAction_release(m.action);
  if (m.kind == MSG_COMPLETION) {
    worker_freeJob(m.job);
    g_jobsInFlight.fetch_sub(1);
  }
}

static void post(const LoopMessage &m) {
  MainLoop *loop = the_loop();
  bool closed, wake = false;
  {
    MutexLock guard(&loop->lock);
    closed = loop->closed;
    if (!closed) {
      loop->messages.push_back(m);
      loop->queued.store(loop->messages.size(), std::memory_order_relaxed);
      /* One byte wakes the sleeper; later posts find it awake. */
      wake = loop->sleeping;
      loop->sleeping = false;
    }
  }
  if (closed) {
    drop_message(m);
    return;
  }
  if (wake) {
    /* A full pipe already means a wake-up is on its way. */
    ssize_t n = write(loop->wakeWrite, "m", 1);
    (void)n;
  }
}

void loop_close(void) {
  MainLoop *loop = the_loop();
  std::deque<LoopMessage> left;
  {
    MutexLock guard(&loop->lock);
    loop->closed = true;
    left.swap(loop->messages);
    loop->queued.store(0, std::memory_order_relaxed);
  }
  for (const LoopMessage &m : left) drop_message(m);
}

void loop_wake(void) {
  ssize_t n = write(the_loop()->wakeWrite, "w", 1);
  (void)n;
}

void loop_postAction(ZoMainThreadAction *a) {
  post(LoopMessage{MSG_ACTION, a, nullptr, LUA_NOREF});
}

void loop_postCompletion(WorkerJob *job) {
  post(LoopMessage{MSG_COMPLETION, nullptr, job, LUA_NOREF});
}

void loop_postUnref(int ref) {
  if (ref == LUA_NOREF || ref == LUA_REFNIL) return;
  post(LoopMessage{MSG_UNREF, nullptr, nullptr, ref});
}

/* A second signal while the shutdown listeners run ends the process at once. */
static void on_signal(int sig) {
  if (g_signalCount.fetch_add(1) > 0) _exit(1);
  g_signal.store(sig);
  int saved = errno;
  ssize_t n = write(g_wakeWrite, "s", 1);
  (void)n;
  errno = saved;
}

void loop_installSignalHandlers(void) {
  the_loop();
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

static bool pop_message(LoopMessage *m) {
  MainLoop *loop = the_loop();
  MutexLock guard(&loop->lock);
  if (loop->messages.empty()) return false;
  *m = loop->messages.front();
  loop->messages.pop_front();
  loop->queued.store(loop->messages.size(), std::memory_order_relaxed);
  return true;
}

void loop_setPollSource(const LoopPollSource *source) { g_pollSource = source; }

/* Sleeps until a message or a signal arrives, a descriptor of the poll
 * source is ready or its deadline comes, or the time-out (seconds;
 * negative: no time-out) has passed; then runs what the source has due. */
static void wait_for_wake(double timeout) {
  MainLoop *loop = the_loop();
  int ms = -1;
  if (timeout >= 0) ms = timeout * 1000 >= INT_MAX ? INT_MAX : (int)ceil(timeout * 1000);
  /* Kept memory blocks go back to the system within about a second, even
   * while nothing happens. */
  if (host_releaseKeptBlocks(false) > 0 && (ms < 0 || ms > 1000)) ms = 1000;
  struct pollfd wake = {loop->wakeRead, POLLIN, 0};
  std::vector<struct pollfd> fds;
  const LoopPollSource *source = g_pollSource;
  try {
    fds.push_back(wake);
    if (source != nullptr) source->prepare(&fds, &ms);
  } catch (const std::bad_alloc &) {
    /* This runs under Lua: no exception may leave it. Without memory for
     * the source's descriptors the loop waits on its pipe alone, briefly. */
    fds.clear();
    source = nullptr;
    if (ms < 0 || ms > 100) ms = 100;
  }
  struct pollfd *set = fds.empty() ? &wake : fds.data();
  nfds_t count = fds.empty() ? 1 : (nfds_t)fds.size();
  double spinUntil = g_lastActionRun + kSpinSeconds;
  if (g_jobsInFlight.load() > 0)
    spinUntil = fmax(spinUntil, g_lastJobPosted.load(std::memory_order_relaxed) + kSpinSeconds);
  double spinLeft = spinUntil - host_monotonicSeconds();
  if (ms != 0 && spinLeft > 0) {
    host_spinFor(spinLeft, [loop] {
      return loop->queued.load(std::memory_order_relaxed) > 0 || g_signal.load() != 0;
    });
  }
  {
    MutexLock guard(&loop->lock);
    if (!loop->messages.empty()) ms = 0;
    loop->sleeping = ms != 0;
  }
  if (poll(set, count, ms) > 0 && set[0].revents != 0) {
    /* A short read emptied the pipe; a byte written meanwhile only makes
     * the next poll return at once. */
    char buf[256];
    while (read(loop->wakeRead, buf, sizeof buf) == (ssize_t)sizeof buf) {
    }
  }
  {
    MutexLock guard(&loop->lock);
    loop->sleeping = false;
  }
  if (source != nullptr) source->dispatch(set + 1, count - 1);
  host_releaseKeptBlocks(false);
}

/* Pushes the completion's function and arguments; returns their count. */
static int push_completion(lua_State *L, WorkerJob *job) {
  int ref = job->completionRef;
  int ok = job->ok;
  ZoTransitCargo *results = job->results;
  job->results = nullptr;
  job->completionRef = LUA_NOREF;
  worker_freeJob(job);
  cargo_pushHolder(L, results);
  int holder = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
  lua_pushboolean(L, ok);
  int n = results != nullptr ? cargo_pushList(L, results) : 0;
  ZoTransitCargo_free(cargo_takeFromHolder(L, holder));
  lua_remove(L, holder);
  return 2 + n;
}

/* next(timeoutSeconds): the next thing for the main thread to do.
 *   "call", fn, args...  a trigger or a completion, to run as a task
 *   "signal", number     SIGINT or SIGTERM arrived (reported once)
 *   nothing              the time-out passed
 * Without a time-out (nil) it waits for ever; with 0 it does not wait. */
static int loop_next(lua_State *L) {
  double timeout = lua_isnoneornil(L, 1) ? -1 : luaL_checknumber(L, 1);
  if (!host_isMainState(L)) return luaL_error(L, "the main loop runs only in the main Lua state");
  bool waited = false;
  for (;;) {
    int sig = g_signal.load();
    if (sig != 0 && !g_signalDelivered) {
      g_signalDelivered = true;
      lua_pushliteral(L, "signal");
      lua_pushinteger(L, sig);
      return 2;
    }
    LoopMessage m;
    if (pop_message(&m)) {
      switch (m.kind) {
        case MSG_UNREF:
          luaL_unref(L, LUA_REGISTRYINDEX, m.ref);
          continue;
        case MSG_ACTION:
          g_lastActionRun = host_monotonicSeconds();
          lua_pushliteral(L, "call");
          action_pushFunction(L, m.action);
          ZoMainThreadAction_release(m.action);
          return 2;
        case MSG_COMPLETION:
          if (m.job->completionRef == LUA_NOREF) {
            worker_freeJob(m.job);
            g_jobsInFlight.fetch_sub(1);
            continue;
          } else {
            lua_pushliteral(L, "call");
            int n = push_completion(L, m.job);
            g_jobsInFlight.fetch_sub(1);
            return 1 + n;
          }
      }
    }
    /* Without a wait the poll source still gets its look. */
    if (waited || (timeout == 0 && g_pollSource == nullptr)) return 0;
    wait_for_wake(timeout);
    waited = true;
  }
}

/* pending(): what native code still holds that can bring work to the main
 * thread: total, jobs in flight, live queue processors, held action
 * references. */
static int loop_pending(lua_State *L) {
  long jobs = g_jobsInFlight.load();
  long processors = g_liveProcessors.load();
  long actions = g_heldActionRefs.load();
  lua_pushinteger(L, jobs + processors + actions);
  lua_pushinteger(L, jobs);
  lua_pushinteger(L, processors);
  lua_pushinteger(L, actions);
  return 4;
}

double host_monotonicSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

bool host_spinPays(void) {
  static const bool pays = [] {
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
  }();
  return pays;
}

/* now(): seconds on a monotonic clock. */
static int loop_now(lua_State *L) {
  lua_pushnumber(L, host_monotonicSeconds());
  return 1;
}

/* quitProcessors(seconds): at termination, every queue processor quits
 * and runs its state's shutdown listeners; waits at most that long. */
static int loop_quitProcessors(lua_State *L) {
  double seconds = luaL_checknumber(L, 1);
  if (!host_isMainState(L)) return luaL_error(L, "quitProcessors runs only in the main Lua state");
  processor_quitAll(seconds);
  return 0;
}

/* callsFromC(level): whether a C function is on the caller's stack from
 * that level (as debug.getinfo counts) down to the coroutine's base, so
 * that the coroutine cannot yield from there. Asked before each wait, so
 * it reads the frames without the tables debug.getinfo would build. */
static int loop_callsFromC(lua_State *L) {
  int level = luaL_checkint(L, 1);
  lua_Debug ar;
  bool fromC = false;
  while (!fromC && lua_getstack(L, level, &ar)) {
    lua_getinfo(L, "S", &ar);
    fromC = strcmp(ar.what, "C") == 0;
    level++;
  }
  lua_pushboolean(L, fromC);
  return 1;
}

static int loop_isMainState(lua_State *L) {
  lua_pushboolean(L, host_isMainState(L));
  return 1;
}

static const luaL_Reg loop_functions[] = {
    {"callsFromC", loop_callsFromC},
    {"isMainState", loop_isMainState},
    {"next", loop_next},
    {"now", loop_now},
    {"pending", loop_pending},
    {"quitProcessors", loop_quitProcessors},
    {nullptr, nullptr},
};

int ZoEventLoop_openNative(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, nullptr, loop_functions);
  return 1;
}
