/*
 * stat_cache.cpp: the stats of request paths and of the password-file
 * lookups, kept so that a kept-alive request of an unchanged file takes no
 * stat at all. Before an entry's stat is taken, inotify watches every
 * folder from "/" down to the one that holds the name (each moved, removed
 * or its rights changed; the last one's names made, removed or renamed)
 * and the name itself (a write or a change of rights, whichever link it
 * comes through). The inotify descriptor is in every worker's epoll set,
 * and any event empties the cache (stat_cache_event) before the worker
 * takes its next event.
 *
 * Why a change is seen by the next request: the change queues its event
 * within its own system call, so before any byte of a request sent after
 * it arrives. An epoll set hands out ready descriptors in the order they
 * turned ready, and a connection is armed again (EPOLLONESHOT) only after
 * its reply, so the worker that gets such a request's event has had the
 * inotify event first; the drain holds the lock from its read to the
 * emptying, so nobody finds an entry that it is about to drop. A head
 * read at once after its connection's accept (before any event of its
 * socket) may have been sent after a change its worker has not seen: the
 * watch is read (a read that usually finds nothing) before the cache
 * serves it (HEAD_UNORDERED). Bytes read before the worker's event (a
 * pipelined head, bytes TLS decrypted earlier) have no such order: their
 * requests take fresh stats (head_fresh). Entries also expire after
 * STAT_CACHE_VALIDITY_MS, for what inotify misses (another host's write to
 * a network folder). Paths through a symbolic link are not kept: a change
 * in the link target's folder would go unseen.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <new>
#include <string>

#include "internal.h"

enum {
  STAT_CACHE_SLOTS = 256,
  /* Watches held at most: past that all go and the cache starts afresh, so
   * that a large tree does not use up the user's inotify watches. */
  STAT_CACHE_WATCHES = 1024,
  STAT_CACHE_VALIDITY_MS = 1000,
  /* Folders deeper than this are stat'ed each time. */
  STAT_CACHE_DEPTH = 64
};

enum { ENTRY_FOUND, ENTRY_MISSING, ENTRY_PLAIN };

/* A folder above the name's changes what the path leads to only by being
 * moved, removed or made unreadable itself: a folder that holds the path
 * cannot be replaced by a rename while it holds it. Its other names
 * (/tmp's) are no concern. */
static const uint32_t kAboveEvents =
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
/* The folder that holds the name: its names too (the name made, removed or
 * renamed, a password file beside it). */
static const uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kAboveEvents;
static const uint32_t kNameEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

struct stat_entry {
  std::string path;    /* native */
  uint64_t generation; /* valid while the cache's is the same */
  int64_t stored_ms;
  int kind; /* ENTRY_FOUND (info), ENTRY_MISSING (ENOENT) or ENTRY_PLAIN */
  struct file_info info;
};

/* Under the context's stat_cache_lock, which no field here can name: only
 * the functions below that require the lock touch it. */
struct stat_cache {
  uint64_t generation; /* moves on whenever every entry goes */
  struct stat_entry slots[STAT_CACHE_SLOTS];
  int watches[STAT_CACHE_WATCHES];
  int watch_count;
};

static void drop_all_watches(struct mg_context *ctx) REQUIRES(ctx->stat_cache_lock);
static int note_watch(struct mg_context *ctx, int wd) REQUIRES(ctx->stat_cache_lock);
static void forget_watch(struct mg_context *ctx, int wd) REQUIRES(ctx->stat_cache_lock);
static void drain(struct mg_context *ctx) REQUIRES(ctx->stat_cache_lock);

void start_stat_cache(struct mg_context *ctx) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return; /* every stat is taken afresh */
  struct stat_cache *cache = new (std::nothrow) stat_cache();
  if (cache == nullptr) {
    close(fd);
    return;
  }
  cache->generation = 1; /* the empty slots' 0 is never valid */
  ctx->stat_watch_fd = fd;
  ctx->stat_cache = cache;
}

void release_stat_cache(struct mg_context *ctx) {
  if (ctx->stat_watch_fd >= 0) close(ctx->stat_watch_fd);
  ctx->stat_watch_fd = -1;
  delete ctx->stat_cache;
  ctx->stat_cache = nullptr;
}

int stat_cache_join_set(struct mg_context *ctx, int epoll_fd) {
  if (ctx->stat_cache == nullptr) return 1;
  struct epoll_event ev;
  ev.events = EPOLLIN; /* level-triggered: every set reports it until it is read */
  ev.data.ptr = ctx->stat_cache;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ctx->stat_watch_fd, &ev) == 0;
}

int stat_cache_event(struct mg_context *ctx, const void *tag) {
  if (tag == nullptr || tag != ctx->stat_cache) return 0;
  MutexLock lock(&ctx->stat_cache_lock);
  drain(ctx);
  return 1;
}

static void drop_all_watches(struct mg_context *ctx) {
  struct stat_cache *cache = ctx->stat_cache;
  for (int i = 0; i < cache->watch_count; i++)
    inotify_rm_watch(ctx->stat_watch_fd, cache->watches[i]);
  cache->watch_count = 0;
  cache->generation++;
}

/* Gives 0 when the watches were full: then all went, wd too. */
static int note_watch(struct mg_context *ctx, int wd) {
  struct stat_cache *cache = ctx->stat_cache;
  for (int i = 0; i < cache->watch_count; i++)
    if (cache->watches[i] == wd) return 1;
  if (cache->watch_count == STAT_CACHE_WATCHES) {
    drop_all_watches(ctx);
    inotify_rm_watch(ctx->stat_watch_fd, wd);
    return 0;
  }
  cache->watches[cache->watch_count++] = wd;
  return 1;
}

static void forget_watch(struct mg_context *ctx, int wd) {
  struct stat_cache *cache = ctx->stat_cache;
  for (int i = 0; i < cache->watch_count; i++) {
    if (cache->watches[i] == wd) {
      cache->watches[i] = cache->watches[--cache->watch_count];
      return;
    }
  }
}

/* Reads every queued event; any at all empties the cache. */
static void drain(struct mg_context *ctx) {
  alignas(struct inotify_event) char events[4096];
  int any = 0;
  for (;;) {
    ssize_t n = read(ctx->stat_watch_fd, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = 1;
    for (ssize_t at = 0; at < n;) {
      const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(events + at);
      if (e->mask & IN_IGNORED) forget_watch(ctx, e->wd); /* its file or folder is gone */
      at += (ssize_t)(sizeof *e + e->len);
    }
  }
  if (any) ctx->stat_cache->generation++;
}

static size_t slot_of(const char *native) {
  uint32_t h = 2166136261u; /* FNV-1a */
  for (const unsigned char *p = (const unsigned char *)native; *p != '\0'; p++)
    h = (h ^ *p) * 16777619u;
  return h % STAT_CACHE_SLOTS;
}

/* Whether path names itself: absolute, without "." or ".." and without a
 * symbolic link on the way. */
static int is_own_name(const char *path) {
  char real[PATH_MAX];
  return realpath(path, real) != nullptr && strcmp(real, path) == 0;
}

/* Watches the folders of native and the name itself, then stats it; the
 * result is kept unless something changed meanwhile (seen: the generation
 * it was missed in) or the watches ran out. */
static int stat_and_keep(struct mg_context *ctx, const char *native, size_t slot, uint64_t seen,
                         int64_t now, struct file_info *info) {
  const char *last = strrchr(native, '/');
  int watches[STAT_CACHE_DEPTH + 1];
  int count = 0, keep = native[0] == '/';
  char folder[PATH_SIZE];
  for (const char *p = native; keep && p <= last; p++) {
    if (p != native && *p != '/') continue;
    size_t length = p == native ? 1 : (size_t)(p - native);
    memcpy(folder, native, length);
    folder[length] = '\0';
    uint32_t events = p == last ? kFolderEvents : kAboveEvents;
    int wd = count < STAT_CACHE_DEPTH ? inotify_add_watch(ctx->stat_watch_fd, folder, events) : -1;
    keep = wd >= 0;
    if (keep) watches[count++] = wd;
  }
  int wd = keep ? inotify_add_watch(ctx->stat_watch_fd, native, kNameEvents) : -1;
  if (wd >= 0) watches[count++] = wd;
  /* folder holds the folder of the name (the loop's last) */
  int missing = keep && wd < 0 && errno == ENOENT;
  keep = keep && (wd >= 0 || missing) && is_own_name(wd >= 0 ? native : folder);
  int r = fs_stat(native, info);
  int saved = errno;
  /* A name that cannot be kept is noted as such: its requests take a plain
   * stat until the entry expires. */
  int kind = !keep || (r == 0) != (wd >= 0) ? ENTRY_PLAIN : r == 0 ? ENTRY_FOUND : ENTRY_MISSING;
  if (r != 0 && saved != ENOENT) kind = ENTRY_PLAIN;
  MutexLock lock(&ctx->stat_cache_lock);
  struct stat_cache *cache = ctx->stat_cache;
  int held = 1;
  /* Past a full list the rest go too: a watch left out of it would outlast
   * the drops that keep the count within STAT_CACHE_WATCHES. */
  for (int i = 0; i < count; i++) {
    if (held)
      held = note_watch(ctx, watches[i]);
    else
      inotify_rm_watch(ctx->stat_watch_fd, watches[i]);
  }
  if (held && cache->generation == seen) {
    struct stat_entry *e = &cache->slots[slot];
    e->path = native;
    e->generation = seen;
    e->stored_ms = now;
    e->kind = kind;
    if (kind == ENTRY_FOUND) e->info = *info;
  }
  errno = saved;
  return r;
}

int stat_cached(struct mg_connection *conn, const char *path, struct file_info *info) {
  struct mg_context *ctx = conn->context;
  char native[PATH_SIZE];
  if (ctx->stat_cache == nullptr || !conn->head_fresh || to_native_path(path, native) == 0)
    return fs_stat(path, info);
  size_t slot = slot_of(native);
  int64_t now = monotonic_ms();
  uint64_t seen;
  int plain = 0;
  {
    MutexLock lock(&ctx->stat_cache_lock);
    if (conn->head_fresh == HEAD_UNORDERED) {
      drain(ctx);
      conn->head_fresh = 1;
    }
    struct stat_cache *cache = ctx->stat_cache;
    const struct stat_entry *e = &cache->slots[slot];
    if (e->generation == cache->generation && now - e->stored_ms < STAT_CACHE_VALIDITY_MS &&
        e->path == native) {
      if (e->kind == ENTRY_FOUND) {
        *info = e->info;
        return 0;
      }
      if (e->kind == ENTRY_MISSING) {
        errno = ENOENT;
        return -1;
      }
      plain = 1;
    }
    seen = cache->generation;
  }
  return plain ? fs_stat(native, info) : stat_and_keep(ctx, native, slot, seen, now, info);
}
