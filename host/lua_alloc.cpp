/*
 * lua_alloc.cpp: the memory allocator of the host's Lua states, which the
 * native HTTP client also takes for response bodies (lua_getallocf).
 *
 * A large block is laid out on huge pages when the system allows it, so
 * that filling it takes a few page faults rather than one per 4 KiB page.
 * A freed large block is kept for a moment for the next large request:
 * fresh memory costs the kernel's zeroing of every page, and a downloaded
 * body goes from the worker's buffer to the worker's Lua string to the main
 * state's string, each of which can take the block that another freed.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "host_internal.h"
#include "locks.h"

static const size_t kHugePage = 2u << 20;
static const size_t kLargeBlock = 4u << 20;
/* Room for a Lua string's header: a buffer and the string made of it
 * round to the same capacity. */
static const size_t kHeaderSlack = 64;
static const int kKeptBlocks = 2;
static const double kKeepSeconds = 1.0;

namespace {

struct KeptBlock {
  void *p;
  size_t cap;
  double since;
};

struct Keeper {
  Mutex lock;
  KeptBlock blocks[kKeptBlocks] GUARDED_BY(lock);
};

} // namespace

static Keeper g_keeper;
static std::atomic<int> g_keptCount{0};

static size_t large_capacity(size_t size) {
  return (size + kHeaderSlack + kHugePage - 1) / kHugePage * kHugePage;
}

/* Takes out the blocks kept longer than kKeepSeconds (all with force) into
 * out; returns their count. */
static int take_stale(bool force, double now, void **out) REQUIRES(g_keeper.lock) {
  int n = 0;
  for (KeptBlock &b : g_keeper.blocks) {
    if (b.p != nullptr && (force || now - b.since >= kKeepSeconds)) {
      out[n++] = b.p;
      b.p = nullptr;
      g_keptCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return n;
}

static void free_all(void **blocks, int n) {
  for (int i = 0; i < n; i++) free(blocks[i]);
}

static void *large_alloc(size_t size) {
  if (size > SIZE_MAX - kHeaderSlack - kHugePage) return nullptr;
  size_t cap = large_capacity(size);
  void *stale[kKeptBlocks];
  int nStale;
  void *p = nullptr;
  {
    MutexLock guard(&g_keeper.lock);
    double now = host_monotonicSeconds();
    nStale = take_stale(false, now, stale);
    /* A kept block much larger than asked for would hold its pages for as
     * long as the small value lives. */
    KeptBlock *best = nullptr;
    for (KeptBlock &b : g_keeper.blocks) {
      if (b.p != nullptr && b.cap >= cap && b.cap - cap <= cap / 2 &&
          (best == nullptr || b.cap < best->cap))
        best = &b;
    }
    if (best != nullptr) {
      p = best->p;
      best->p = nullptr;
      g_keptCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  free_all(stale, nStale);
  if (p != nullptr) return p;
  p = aligned_alloc(kHugePage, cap);
  if (p != nullptr) madvise(p, cap, MADV_HUGEPAGE);
  return p;
}

/* Keeps the block in place of the oldest kept one. */
static void large_free(void *p, size_t size) {
  void *stale[kKeptBlocks + 1];
  int nStale;
  {
    MutexLock guard(&g_keeper.lock);
    double now = host_monotonicSeconds();
    nStale = take_stale(false, now, stale);
    KeptBlock *slot = &g_keeper.blocks[0];
    for (KeptBlock &b : g_keeper.blocks) {
      if (b.p == nullptr) {
        slot = &b;
        break;
      }
      if (b.since < slot->since) slot = &b;
    }
    if (slot->p != nullptr) {
      stale[nStale++] = slot->p;
      g_keptCount.fetch_sub(1, std::memory_order_relaxed);
    }
    *slot = KeptBlock{p, large_capacity(size), now};
    g_keptCount.fetch_add(1, std::memory_order_relaxed);
  }
  free_all(stale, nStale);
}

int host_releaseKeptBlocks(bool all) {
  if (g_keptCount.load(std::memory_order_relaxed) == 0) return 0;
  void *stale[kKeptBlocks];
  int nStale, left;
  {
    MutexLock guard(&g_keeper.lock);
    nStale = take_stale(all, host_monotonicSeconds(), stale);
    left = g_keptCount.load(std::memory_order_relaxed);
  }
  free_all(stale, nStale);
  return left;
}

/* Lua's allocator contract: nsize 0 frees; otherwise a block of nsize
 * bytes holding the first bytes of the old one, or null (never when the
 * block shrinks). A block is large exactly when its size is, so the
 * layout of the old block follows from osize. */
void *host_luaAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  (void)ud;
  bool wasLarge = ptr != nullptr && osize >= kLargeBlock;
  if (nsize == 0) {
    if (wasLarge) {
      large_free(ptr, osize);
    } else {
      free(ptr);
    }
    return nullptr;
  }
  if (nsize < kLargeBlock && !wasLarge) {
    void *p = realloc(ptr, nsize);
    return p != nullptr || nsize > osize ? p : ptr;
  }
  if (wasLarge && nsize >= kLargeBlock && large_capacity(nsize) == large_capacity(osize))
    return ptr;
  void *p = nsize >= kLargeBlock ? large_alloc(nsize) : malloc(nsize);
  if (p == nullptr) return nsize <= osize ? ptr : nullptr;
  if (ptr != nullptr) {
    memcpy(p, ptr, osize < nsize ? osize : nsize);
    host_luaAlloc(ud, ptr, osize, 0);
  }
  return p;
}
