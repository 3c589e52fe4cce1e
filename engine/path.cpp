/*
 * path.cpp: the engine's file-system layer. Paths are UTF-8 texts of less
 * than PATH_MAX bytes with "/" or "\" as separators. A POSIX file system
 * gives every name one meaning: a name that ends in a dot, a blank, "+" or
 * a non-ASCII letter ("Café") is that file and no other, so every
 * name is served as it is.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

struct dir_enum {
  DIR *handle;
  char name[PATH_SIZE];
};

static size_t normalise_separators(const char *path, char out[PATH_SIZE]);
static int native_or_missing(const char *path, char native[PATH_SIZE]);
static void fill_file_info(const struct stat *st, struct file_info *info);

/* Turns "\" into "/" and collapses separator runs except a leading pair.
 * Gives the length, or 0 when the path does not fit (a cut path would name
 * some other file). */
static size_t normalise_separators(const char *path, char out[PATH_SIZE]) {
  size_t n = 0;
  for (const char *r = path; *r != '\0';) {
    if (n == PATH_SIZE - 1) {
      out[0] = '\0';
      return 0;
    }
    char c = *r++;
    int separator = c == '/' || c == '\\';
    out[n++] = separator ? '/' : c;
    if (separator && n > 1) {
      while (*r == '/' || *r == '\\') r++;
    }
  }
  out[n] = '\0';
  return n;
}

size_t to_native_path(const char *path, char native[PATH_SIZE]) {
  size_t n = normalise_separators(path, native);
  while (n > 1 && native[n - 1] == '/' && native[n - 2] != ':') native[--n] = '\0';
  return n;
}

/* The native form of path; an empty path reads as missing, one that does
 * not fit as too long. */
static int native_or_missing(const char *path, char native[PATH_SIZE]) {
  if (to_native_path(path, native) != 0) return 1;
  errno = path[0] == '\0' ? ENOENT : ENAMETOOLONG;
  return 0;
}

static void fill_file_info(const struct stat *st, struct file_info *info) {
  info->is_directory = S_ISDIR(st->st_mode) ? 1 : 0;
  info->size = (int64_t)st->st_size;
  info->mtime = (int64_t)st->st_mtime;
  info->device = (uint64_t)st->st_dev;
  info->inode = (uint64_t)st->st_ino;
  info->change_ns = (int64_t)st->st_ctim.tv_sec * 1000000000 + st->st_ctim.tv_nsec;
  info->mode = (unsigned)st->st_mode;
}

int fs_stat(const char *path, struct file_info *info) {
  char native[PATH_SIZE];
  struct stat st;
  if (!native_or_missing(path, native)) return -1;
  if (stat(native, &st) != 0) return -1;
  fill_file_info(&st, info);
  return 0;
}

int fs_fstat(int fd, struct file_info *info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  fill_file_info(&st, info);
  return 0;
}

FILE *fs_open(const char *path, const char *mode) {
  char native[PATH_SIZE];
  if (!native_or_missing(path, native)) return nullptr;
  /* "e": close-on-exec, so CGI children do not inherit the engine's files. */
  char native_mode[21];
  snprintf(native_mode, sizeof native_mode, "%.19se", mode);
  return fopen(native, native_mode);
}

int fs_open_fd(const char *path) {
  char native[PATH_SIZE];
  if (!native_or_missing(path, native)) return -1;
  return open(native, O_RDONLY | O_CLOEXEC);
}

int fs_remove(const char *path) {
  char native[PATH_SIZE];
  if (!native_or_missing(path, native)) return -1;
  return unlink(native) == 0 ? 0 : -1;
}

int fs_write_all(int fd, const void *data, size_t len) {
  const char *bytes = (const char *)data;
  for (size_t done = 0; done < len;) {
    ssize_t w = write(fd, bytes + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    done += (size_t)w;
  }
  return 0;
}

int fs_rename(const char *old_path, const char *new_path) {
  char old_native[PATH_SIZE], new_native[PATH_SIZE];
  if (!native_or_missing(old_path, old_native) || !native_or_missing(new_path, new_native))
    return -1;
  return rename(old_native, new_native) == 0 ? 0 : -1;
}

int fs_mkdir(const char *path) {
  char native[PATH_SIZE];
  if (normalise_separators(path, native) == 0) {
    errno = path[0] == '\0' ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  return mkdir(native, 0755) == 0 ? 0 : -1;
}

struct dir_enum *fs_opendir(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char native[PATH_SIZE];
  struct stat st;
  if (!native_or_missing(path, native)) return nullptr;
  if (stat(native, &st) != 0) return nullptr;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return nullptr;
  }
  struct dir_enum *dir = (struct dir_enum *)calloc(1, sizeof *dir);
  if (dir == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  dir->handle = opendir(native);
  if (dir->handle == nullptr) {
    int error = errno;
    free(dir);
    errno = error;
    return nullptr;
  }
  return dir;
}

const char *fs_readdir(struct dir_enum *dir) {
  if (dir == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  struct dirent *entry = readdir(dir->handle);
  if (entry == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  snprintf(dir->name, sizeof dir->name, "%s", entry->d_name);
  return dir->name;
}

int fs_closedir(struct dir_enum *dir) {
  if (dir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int rc = closedir(dir->handle);
  free(dir);
  return rc == 0 ? 0 : -1;
}
