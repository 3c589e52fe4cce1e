/*
 * host_internal.h: what the host runtime's files share with each other.
 * Nothing here is part of the toolkit's interface (that is zo_runtime.h).
 */
#ifndef ZO_HOST_INTERNAL_H
#define ZO_HOST_INTERNAL_H

#include <poll.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "zo_runtime.h"

extern "C" {
/* Generated from the host/lua chunks at build time (tools/embed_chunks.cmake). */
ZO_EXPORT const unsigned char *ZoHost_findChunk(const char *name, size_t *len);
}

/* ---- classes (lua_args.cpp) ------------------------------------------ */

/* Pushes the metatable registered as `name`, made on first use: the methods
 * (null: none) in its __index table, gc and tostring (each may be null) as
 * __gc and __tostring and, when sealed, the name as __metatable, which
 * getmetatable then gives instead of the table. */
void host_pushClassMetatable(lua_State *L, const char *name, const luaL_Reg *methods,
                             lua_CFunction gc, lua_CFunction tostring, bool sealed);

/* ---- cargo (cargo.cpp) ------------------------------------------------ */

/* Encoded values, one tag byte each (see cargo.cpp). Queues and actions are
 * held by the cargo, one counted reference per entry, and encoded as their
 * index in `refs`.
 *
 * A producer that can keep its strings alive may lend them instead of
 * having them copied: with lendFrom set, a string of at least that many
 * bytes is encoded as its index in `lent`, and the producer must keep the
 * bytes unchanged until the cargo is freed, when onFree(onFreeArg) runs
 * (on the freeing thread). */
struct ZoTransitCargo {
  std::string bytes;
  std::vector<void *> refs;   /* ZoTransitQueue* or ZoMainThreadAction* */
  std::vector<char> refKinds; /* 'Q' or 'A', parallel to refs */
  size_t lendFrom = 0;        /* 0: every string is copied */
  std::vector<std::pair<const char *, size_t>> lent;
  void (*onFree)(void *arg) = nullptr;
  void *onFreeArg = nullptr;
};

/* Appends the Lua value at idx; raises a Lua error (on L) for a function, a
 * userdata that is neither a queue nor an action, a thread or a cycle. */
void cargo_encodeValue(lua_State *L, int idx, ZoTransitCargo *c);
/* Appends the stack values first..last as one table {n = count, [i] = value}. */
void cargo_encodeList(lua_State *L, int first, int last, ZoTransitCargo *c);
/* Pushes the cargo's first value (nil for empty cargo). */
void cargo_push(lua_State *L, const ZoTransitCargo *c);
/* Pushes the values of a list made by cargo_encodeList; returns their count. */
int cargo_pushList(lua_State *L, const ZoTransitCargo *c);
/* The cargo holds exactly one string: true, with its place in c->bytes. */
bool cargo_stringSpan(const ZoTransitCargo *c, size_t *offset, size_t *len);
/* A new cargo inside a userdata pushed on L, freed with it unless taken:
 * a raise while the cargo is being filled cannot leak it. */
ZoTransitCargo *cargo_newInHolder(lua_State *L);
/* Puts an existing cargo into a new holder on L (same protection). */
void cargo_pushHolder(lua_State *L, ZoTransitCargo *c);
/* Takes the cargo out of the holder at idx; the holder no longer frees it. */
ZoTransitCargo *cargo_takeFromHolder(lua_State *L, int idx);

/* ---- transit queues (transit_queue.cpp) ------------------------------ */

/* The queue behind the Lua queue object at idx, or null (not retained). */
ZoTransitQueue *queue_fromLua(lua_State *L, int idx);

/* ---- main-thread actions (main_thread_action.cpp) ------------------- */

/* References held anywhere but in an action object of the main Lua state:
 * native copies, cargo, other states' objects and triggers waiting to run.
 * While any exist the host cannot know that no more triggers will come. */
extern std::atomic<long> g_heldActionRefs;

ZoMainThreadAction *action_fromLua(lua_State *L, int idx);
void action_retain(ZoMainThreadAction *a);
/* Pushes a Lua action object holding its own reference. */
void action_pushObject(lua_State *L, ZoMainThreadAction *a);
/* Pushes the action's function; main Lua state only. */
void action_pushFunction(lua_State *L, ZoMainThreadAction *a);
/* makeMainThreadAction(fn), the Lua binding. */
int action_luaMake(lua_State *L);

/* ---- the main loop (main_loop.cpp) ------------------------------------ */

struct WorkerJob;

/* Each takes over what it is given (the action reference, the job). */
void loop_postAction(ZoMainThreadAction *a);
void loop_postCompletion(WorkerJob *job);
/* Frees a registry reference of the main Lua state on its own thread. */
void loop_postUnref(int ref);
/* At the end of the main state: drops what was posted and not taken, and
 * whatever is posted from now on (a worker's lent results go back). */
void loop_close(void);
/* Makes the main loop look again at what is pending. */
void loop_wake(void);
/* Jobs posted whose completion has not yet been handed to Lua. */
extern std::atomic<long> g_jobsInFlight;
/* When the last job was posted (host_monotonicSeconds). */
extern std::atomic<double> g_lastJobPosted;
/* Queue processor threads that have not yet ended. */
extern std::atomic<long> g_liveProcessors;
/* Installs the SIGINT and SIGTERM handlers that wake the main loop. */
void loop_installSignalHandlers(void);
/* Seconds on a monotonic clock (ZoEventLoop's now). */
double host_monotonicSeconds(void);
/* Whether the process may run on more than one core: on one, a spin only
 * keeps the awaited thread from running. */
bool host_spinPays(void);
/* Busy-waits up to `seconds` for ready() to hold; its result. A thread that
 * expects work within tens of microseconds (the next request of a sequence,
 * a short request's completion) takes it this way, since putting a thread to
 * sleep and waking it again costs more than that wait. */
template <class Ready> bool host_spinFor(double seconds, Ready ready) {
  if (!host_spinPays()) return ready();
  double end = host_monotonicSeconds() + seconds;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      __asm__ __volatile__("yield");
#endif
    }
    if (host_monotonicSeconds() >= end) return ready();
  }
}
/* Descriptors and deadlines of native code that the main thread waits on
 * beside its messages. Before each wait `prepare` appends its descriptors
 * and lowers the time-out (milliseconds, -1: none) to its next deadline;
 * after it `dispatch` gets the same descriptors with their results and
 * runs what is ready or due. Both run on the main thread and call no Lua. */
struct LoopPollSource {
  void (*prepare)(std::vector<struct pollfd> *fds, int *timeoutMs);
  void (*dispatch)(const struct pollfd *fds, size_t count);
};
/* One source at most; null removes it. Main thread only. */
void loop_setPollSource(const LoopPollSource *source);

/* ---- worker threads (worker_threads.cpp) ----------------------------- */

struct WorkerJob {
  std::string nameSpace;
  std::string func;
  ZoTransitCargo *params; /* a list */
  int completionRef;      /* main-state registry reference, or LUA_NOREF */
  bool ok;
  ZoTransitCargo *results; /* a list: the results, or the error text */
};
void worker_freeJob(WorkerJob *job);
/* makeQueueProcessor(name, fn), the Lua binding (queue_processor.cpp). */
int processor_luaMake(lua_State *L);
/* Tells every queue processor to quit and waits until their threads have
 * ended (each runs its state's shutdown listeners), at most `seconds`. */
void processor_quitAll(double seconds);
/* Ends the idle worker threads and waits for them (at normal exit). */
void worker_stopPool(void);

/* ---- toolkits (toolkit_loader.cpp) ------------------------------------ */

struct ZoToolkitExport {
  std::string name;
  std::string source;
};

typedef const unsigned char *(*ZoFindChunkFunction)(const char *name, size_t *len);

struct ZoToolkit {
  std::string path;
  void *handle;
  void *base; /* load address, to tell its own symbols */
  ZoFindChunkFunction findChunk;
  std::string identifier;
  int version[4];                       /* major, minor, revision, build */
  std::vector<ZoToolkitExport> exports; /* sorted by name */
};

/* The loaded toolkits, loaded on first use (thread-safe). */
const std::vector<ZoToolkit> &toolkit_all(void);
const ZoToolkit *toolkit_withIdentifier(const char *identifier);
/* The exported function `name` of the loaded toolkits, or null. */
lua_CFunction toolkit_findFunction(const char *name);
/* Loads the chunk stored as `upperName` in the toolkit (or, with a null
 * toolkit, among the host's chunks) and leaves it on L as a function;
 * returns 0, or non-zero with an error message on L, as luaL_loadbuffer. */
int toolkit_loadChunk(lua_State *L, const ZoToolkit *tk, const char *upperName,
                      const char *displayName);
/* Text lines about the toolkits (zohost --toolkits). */
std::string toolkit_describe(void);

/* ---- Lua states (lua_state.cpp) --------------------------------------- */

/* A new Lua state with the standard libraries, the host's globals and the
 * prelude; the main one also gets the main-state mark. Null on failure,
 * with the reason in *error. */
lua_State *host_newState(bool isMain, std::string *error);
bool host_isMainState(lua_State *L);
/* Closes a state of another thread, on that thread, after running the
 * shutdown listeners its code registered. */
void host_closeState(lua_State *L);
/* A lua_pcall message handler: the error with debug.traceback's stack
 * text (the error alone when the state has no debug library). */
int host_traceback(lua_State *L);
/* The allocator of those states (lua_alloc.cpp), a lua_Alloc. */
void *host_luaAlloc(void *ud, void *ptr, size_t osize, size_t nsize);
/* Frees the large blocks the allocator kept for reuse, those unused for a
 * second (or all); returns how many it still keeps. */
int host_releaseKeptBlocks(bool all);

/* The native halves of the host's own Lua modules, which reach them with
 * require "C:name" like a toolkit's exported functions. */
int ZoEventLoop_openNative(lua_State *L);
int ZoWorkerThreads_openNative(lua_State *L);
int ZoAlternateUniverseSupport_openNative(lua_State *L);
int ZoToolkitLoader_openNative(lua_State *L);
int ZoTableArchiving_openNative(lua_State *L);
int private_load_ZoNetServiceBrowser(lua_State *L);
int private_load_ZoNetServiceTestNetwork(lua_State *L);

#endif /* ZO_HOST_INTERNAL_H */
