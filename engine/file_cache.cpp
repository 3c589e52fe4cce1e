/*
 * file_cache.cpp: descriptors of recently served files, kept open and
 * shared by the workers, so that a small file costs a pread and no open
 * and close. A kept descriptor is only handed out for a path whose stat,
 * taken for the request at hand, names the same inode (device and number),
 * with the same change time and mode: a file replaced by another (a rename,
 * a PUT) or removed is opened afresh at once. A write in place, a change
 * of mode or of ownership moves the change time and the file is opened
 * again too; a write the change time misses within one clock tick is the
 * same inode, read through the kept descriptor as through a new one, and
 * a change of rights it misses is bounded by the validity
 * (FILE_CACHE_VALIDITY_MS). While the descriptor stays open its inode
 * number cannot go to another file. Only
 * descriptors are kept: every request still takes its own stat and its own
 * authorisation checks.
 *
 * A descriptor is kept from a file's second request within the validity.
 * An entry leaves its slot when its file changed, its validity ran out
 * (the accept thread looks a few times a second), the engine replaced or
 * removed the file, or its slot is reused; a worker still reading through
 * it keeps it (users) and the last one closes it.
 */
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "internal.h"

/* Once listed, an entry's users and listed are the context's, under its
 * file_cache_lock, which no field of the entry can name: only the functions
 * below that require the lock change them. */
struct cached_file {
  std::string path;
  struct file_info identity; /* of the open descriptor */
  int fd;                    /* -1: the file was asked for once, nothing kept */
  int users;                 /* workers reading through it */
  int listed;                /* still in its slot */
  int64_t opened_ms;
};

static int same_file(const struct file_info *a, const struct file_info *b);
static void unlist(struct mg_context *ctx, int slot) REQUIRES(ctx->file_cache_lock);
static void add_user(struct mg_context *ctx, struct cached_file *entry)
    REQUIRES(ctx->file_cache_lock);
static void drop_user(struct mg_context *ctx, struct cached_file *entry)
    REQUIRES(ctx->file_cache_lock);
static void list_entry_of(struct mg_context *ctx, struct cached_file *entry)
    REQUIRES(ctx->file_cache_lock);

static int same_file(const struct file_info *a, const struct file_info *b) {
  return a->device == b->device && a->inode == b->inode && a->change_ns == b->change_ns &&
         a->mode == b->mode;
}

static void unlist(struct mg_context *ctx, int slot) {
  struct cached_file *entry = ctx->cached_files[slot];
  ctx->cached_files[slot] = nullptr;
  entry->listed = 0;
  if (entry->users == 0) {
    if (entry->fd >= 0) close(entry->fd);
    delete entry;
  }
}

static void add_user(struct mg_context *ctx, struct cached_file *entry) {
  (void)ctx;
  entry->users++;
}

/* The last user of an unlisted entry frees it. */
static void drop_user(struct mg_context *ctx, struct cached_file *entry) {
  (void)ctx;
  if (--entry->users == 0 && !entry->listed) {
    close(entry->fd);
    delete entry;
  }
}

/* Puts entry into a slot, in place of any entry of its path, else a free
 * slot, else the next one in turn. */
static void list_entry_of(struct mg_context *ctx, struct cached_file *entry) {
  int slot = -1;
  for (int i = 0; i < FILE_CACHE_SLOTS; i++) {
    struct cached_file *other = ctx->cached_files[i];
    if (other != nullptr && other->path == entry->path) unlist(ctx, i);
    if (ctx->cached_files[i] == nullptr && slot < 0) slot = i;
  }
  if (slot < 0) {
    slot = ctx->file_cache_victim;
    ctx->file_cache_victim = (slot + 1) % FILE_CACHE_SLOTS;
    unlist(ctx, slot);
  }
  ctx->cached_files[slot] = entry;
  entry->listed = 1;
}

int file_cache_open(struct mg_context *ctx, const char *path, const struct file_info *info,
                    struct cached_file **kept) {
  int64_t now = monotonic_ms();
  int asked_before = 0;
  {
    MutexLock lock(&ctx->file_cache_lock);
    for (int i = 0; i < FILE_CACHE_SLOTS; i++) {
      struct cached_file *entry = ctx->cached_files[i];
      if (entry == nullptr || entry->path != path) continue;
      if (same_file(&entry->identity, info) && now - entry->opened_ms < FILE_CACHE_VALIDITY_MS) {
        if (entry->fd >= 0) {
          add_user(ctx, entry);
          *kept = entry;
          return entry->fd;
        }
        asked_before = 1;
      } else {
        unlist(ctx, i);
      }
      break;
    }
  }
  *kept = nullptr;
  int fd = fs_open_fd(path);
  if (fd < 0) return fd;
  struct cached_file *entry = new (std::nothrow) cached_file();
  if (entry == nullptr) return fd;
  entry->path = path;
  entry->opened_ms = now;
  if (asked_before) {
    /* Kept only when the descriptor is the file the request's stat saw: a
     * rename between the two would otherwise be remembered wrongly. */
    if (fs_fstat(fd, &entry->identity) != 0 || !same_file(&entry->identity, info)) {
      delete entry;
      return fd;
    }
    entry->fd = fd;
    entry->users = 1;
    *kept = entry;
  } else {
    /* A file asked for once is only noted; a second request within the
     * validity keeps its descriptor, so files fetched once each (a folder
     * downloaded) hold no descriptors and leave the slots alone. */
    entry->identity = *info;
    entry->fd = -1;
  }
  MutexLock lock(&ctx->file_cache_lock);
  list_entry_of(ctx, entry);
  return fd;
}

void file_cache_close(struct mg_context *ctx, struct cached_file *kept, int fd) {
  if (kept == nullptr) {
    close(fd);
    return;
  }
  MutexLock lock(&ctx->file_cache_lock);
  drop_user(ctx, kept);
}

void file_cache_forget(struct mg_context *ctx, const char *path) {
  MutexLock lock(&ctx->file_cache_lock);
  for (int i = 0; i < FILE_CACHE_SLOTS; i++) {
    if (ctx->cached_files[i] != nullptr && ctx->cached_files[i]->path == path) unlist(ctx, i);
  }
}

/* A file removed since it was served keeps its space while its descriptor
 * is open: entries past their validity go even when nobody asks again. */
void file_cache_expire(struct mg_context *ctx) {
  int64_t now = monotonic_ms();
  MutexLock lock(&ctx->file_cache_lock);
  for (int i = 0; i < FILE_CACHE_SLOTS; i++) {
    struct cached_file *entry = ctx->cached_files[i];
    if (entry != nullptr && now - entry->opened_ms >= FILE_CACHE_VALIDITY_MS) unlist(ctx, i);
  }
}

/* At the end of the context no worker reads any more. */
void release_file_cache(struct mg_context *ctx) {
  MutexLock lock(&ctx->file_cache_lock);
  for (int i = 0; i < FILE_CACHE_SLOTS; i++) {
    if (ctx->cached_files[i] != nullptr) unlist(ctx, i);
  }
}
