/*
 * PUT: stores a request body as a file below the document root, creating
 * missing directories on the way. The body goes into a temporary file in
 * the target's directory, which replaces the target only when the whole body
 * has arrived, so a failed upload never destroys the file it meant to replace.
 * A PUT with a start offset (the RFC's "Content-Range: bytes FIRST-LAST/LENGTH",
 * or the older "bytes=FIRST-") gets a copy of the old file with its bytes
 * written from that offset on.
 *
 * The temporary file is out of every client's reach: where the file system
 * allows it, it has no name until it is complete (O_TMPFILE); otherwise it is
 * named ".put-PID-N", a name that the dispatcher and the listing refuse, and
 * such files left by a process that died are removed when an engine starts.
 *
 * States of one upload: checked (directories made, offset valid) -> filling
 * the temporary file (old bytes, then the body) -> linked in place of the
 * target; any failure on the way discards the temporary file.
 */
#include "internal.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PUT_CHUNK = 16384, SWEEP_OPEN_DIRS = 16 };

namespace {

/* The file an upload fills. */
struct put_temp {
  int fd;
  int named;            /* 0: unnamed (O_TMPFILE), 1: named as below */
  char name[PATH_SIZE]; /* the ".put-" name when named */
  char dir[PATH_SIZE];  /* the target's directory, "." when it has none */
};

} /* namespace */

static int dir_length(const char *path);
static int read_position(const char **p, long long *n);
static int parse_put_range(const char *value, int64_t body_length, long long *first);
static int name_put_temp(const char *path, struct put_temp *temp, char native[PATH_SIZE]);
static void send_stored(struct mg_connection *conn);
static int open_put_temp(const char *path, struct put_temp *temp);
static void discard_put_temp(struct put_temp *temp);
static int link_put_temp(struct put_temp *temp, const char *path, int replace);
static int copy_old_file(struct mg_connection *conn, const char *path, int fd);
static int write_to_file(void *target, const char *data, int len);
static int receive_body(struct mg_connection *conn, const char *path, int fd);
static int sweep_entry(const char *name, const struct stat *st, int type, struct FTW *ftw);

/* The head names no length: the connection ends with the reply. */
static void send_stored(struct mg_connection *conn) {
  struct reply_head head;
  reply_start(&head, conn, conn->request->status_code, "OK");
  reply_send(&head, nullptr);
}

/* ".put-" digits "-" digits, the whole last component of path. */
int is_put_temp_name(const char *path) {
  const char *name = path + dir_length(path);
  if (strncmp(name, ".put-", 5) != 0) return 0;
  const char *p = name + 5;
  size_t pid_digits = strspn(p, "0123456789");
  if (pid_digits == 0 || p[pid_digits] != '-') return 0;
  p += pid_digits + 1;
  size_t counter_digits = strspn(p, "0123456789");
  return counter_digits > 0 && p[counter_digits] == '\0';
}

/* Makes every directory named by the separators of path, from its third
 * character on (a leading "./" or network-path pair is never created). */
int put_dir(const char *path) {
  if (path[0] == '\0' || path[1] == '\0') return 1;
  for (const char *p = path + 2; *p != '\0'; p++) {
    if (*p != '/' && *p != '\\') continue;
    char dir[PATH_SIZE];
    size_t n = (size_t)(p - path);
    if (n >= sizeof(dir)) n = sizeof(dir) - 1;
    memcpy(dir, path, n);
    dir[n] = '\0';
    struct file_info info;
    if (fs_stat(dir, &info) == 0) {
      if (!info.is_directory) {
        errno = ENOTDIR; /* a plain file stands where a directory is named */
        return -1;
      }
    } else if (fs_mkdir(dir) != 0) {
      return -1;
    }
    if (p[1] == '\0') return 0;
  }
  return 1;
}

/* The length of path's directory part, its last separator included. */
static int dir_length(const char *path) {
  int n = (int)strlen(path);
  while (n > 0 && path[n - 1] != '/' && path[n - 1] != '\\') n--;
  return n;
}

/* A ".put-" name beside path that no other upload uses, and its native
 * form; false when it does not fit. */
static int name_put_temp(const char *path, struct put_temp *temp, char native[PATH_SIZE]) {
  static std::atomic<unsigned> counter{0};
  int dir_len = dir_length(path);
  int n = snprintf(temp->name, sizeof temp->name, "%.*s.put-%ld-%u", dir_len, path, (long)getpid(),
                   counter++);
  if (n < (int)sizeof temp->name && to_native_path(temp->name, native) != 0) return 1;
  errno = ENAMETOOLONG;
  return 0;
}

/* An unnamed file in the target's directory, or where the file system has
 * none, a ".put-" file opened exclusively. */
static int open_put_temp(const char *path, struct put_temp *temp) {
  int dir_len = dir_length(path);
  snprintf(temp->dir, sizeof temp->dir, "%.*s", dir_len, dir_len > 0 ? path : ".");
  char native[PATH_SIZE];
  temp->named = 0;
  int unsupported = 0;
  temp->fd = to_native_path(temp->dir, native) != 0 ? open_tmpfile(native, &unsupported) : -1;
  if (temp->fd >= 0) return 1;
  if (!unsupported) return 0;
  temp->named = 1;
  for (int attempt = 0; attempt < 16; attempt++) {
    if (!name_put_temp(path, temp, native)) return 0;
    temp->fd = open(native, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (temp->fd >= 0 || errno != EEXIST) return temp->fd >= 0;
  }
  return 0;
}

static void discard_put_temp(struct put_temp *temp) {
  int error = errno;
  if (temp->fd >= 0) close(temp->fd);
  temp->fd = -1;
  if (temp->named) fs_remove(temp->name);
  errno = error;
}

/* Puts the complete file in place of path (replace: the target exists). An
 * unnamed file gets its name by linkat, which never replaces: a new target
 * is linked directly, an old one through a ".put-" name renamed over it. */
static int link_put_temp(struct put_temp *temp, const char *path, int replace) {
  if (!temp->named) {
    char proc[64], native[PATH_SIZE];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", temp->fd);
    if (!replace && to_native_path(path, native) != 0 &&
        linkat(AT_FDCWD, proc, AT_FDCWD, native, AT_SYMLINK_FOLLOW) == 0)
      return 1;
    if (!replace && errno != EEXIST) return 0;
    if (!name_put_temp(path, temp, native) ||
        linkat(AT_FDCWD, proc, AT_FDCWD, native, AT_SYMLINK_FOLLOW) != 0)
      return 0;
    temp->named = 1;
  }
  if (fs_rename(temp->name, path) != 0) return 0;
  temp->named = 0; /* the name is the target's now */
  return 1;
}

/* The old file's bytes, so that a ranged PUT changes only its range. */
static int copy_old_file(struct mg_connection *conn, const char *path, int fd) {
  int old = fs_open_fd(path);
  if (old < 0) {
    send_system_error(conn, 500, "Internal Server Error", "open", path);
    return 0;
  }
  char chunk[PUT_CHUNK];
  ssize_t n;
  while ((n = read(old, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      send_system_error(conn, 500, "Internal Server Error", "read", path);
      close(old);
      return 0;
    }
    if (fs_write_all(fd, chunk, (size_t)n) != 0) {
      send_system_error(conn, 577, "Internal Server Error", "write", path);
      close(old);
      return 0;
    }
  }
  close(old);
  return 1;
}

namespace {
/* Where receive_body puts the body: fd, named path in the messages. */
struct put_target {
  struct mg_connection *conn;
  const char *path;
  int fd;
};
} /* namespace */

static int write_to_file(void *target, const char *data, int len) {
  const struct put_target *t = static_cast<const struct put_target *>(target);
  if (fs_write_all(t->fd, data, (size_t)len) == 0) return 1;
  send_system_error(t->conn, 577, "Internal Server Error", "write", t->path);
  return 0;
}

/* The request body into fd at its position; path names the target in the
 * messages. A short body or a failed write answers 577. */
static int receive_body(struct mg_connection *conn, const char *path, int fd) {
  struct put_target target = {conn, path, fd};
  return pass_request_body(conn, "store_put_body", write_to_file, &target);
}

void prepare_put_body(struct mg_connection *conn, const char *path) {
  int dir_len = dir_length(path);
  char dir[PATH_SIZE], native[PATH_SIZE];
  snprintf(dir, sizeof dir, "%.*s", dir_len, dir_len > 0 ? path : ".");
  if (to_native_path(dir, native) != 0) put_body_into_dir(conn, native);
}

/* Digits only (no sign, no blank), within a long long; p moves past them. */
static int read_position(const char **p, long long *n) {
  if (!isdigit((unsigned char)**p)) return 0;
  char *end;
  errno = 0;
  *n = strtoll(*p, &end, 10);
  *p = end;
  return errno == 0;
}

/*
 * Content-Range = "bytes" SP first "-" last "/" ( length / "*" )
 *               / "bytes=" first ...   (the older form: a start offset only)
 * RFC 9110 14.4: the range must be one (last not before first, a length
 * past last) and span exactly the body. Gives 1 with *first set, or 0 for
 * any other value: a PUT of some other unit or form must not replace the
 * whole file by its piece.
 */
static int parse_put_range(const char *value, int64_t body_length, long long *first) {
  if (strncmp(value, "bytes=", 6) == 0) return sscanf(value + 6, "%lld", first) == 1;
  const char *p = value + 6;
  long long last, length;
  if (strncmp(value, "bytes ", 6) != 0 || !read_position(&p, first) || *p++ != '-' ||
      !read_position(&p, &last) || *p++ != '/' || last < *first)
    return 0;
  if (*p == '*') {
    p++;
  } else if (!read_position(&p, &length) || length <= last) {
    return 0;
  }
  /* Without a Content-Length the body transfer answers 411 itself. */
  return *p == '\0' && (body_length < 0 || last - *first + 1 == body_length);
}

void store_put_body(struct mg_connection *conn, const char *path) {
  struct file_info info;
  int exists = fs_stat(path, &info) == 0;
  conn->request->status_code = exists ? 200 : 201;

  /* The replies have no length: their end is the connection's. */
  conn->must_close = 1;
  if (exists && refuse_if_changed(conn, &info)) return;
  const char *range = mg_get_header(conn, "Content-Range");
  long long first = 0;
  int ranged = range != nullptr;
  if (ranged && !parse_put_range(range, conn->content_length, &first)) {
    send_status_reply(conn, 400, "Bad Request", "%s",
                      "Content-Range is not a byte range of the body");
    return;
  }
  int rc = put_dir(path);
  if (rc == 0) {
    send_stored(conn);
    return;
  }
  /* A plain file where the path names a directory, or a directory where it
   * names a file: the request conflicts with what is there (RFC 7231
   * 4.3.4), and nothing is changed. */
  if ((rc < 0 && errno == ENOTDIR) || (rc > 0 && exists && info.is_directory)) {
    send_status_reply(conn, 409, "Conflict", "%s",
                      rc < 0 ? "A file stands where the path names a directory"
                             : "A directory stands where the path names a file");
    return;
  }
  if (rc < 0) {
    send_system_error(conn, 500, "Internal Server Error", "mkdir", path);
    return;
  }

  /* A start offset past the old file's end would leave a hole of zeros. */
  if (ranged && (first < 0 || first > (exists ? info.size : 0))) {
    struct reply_head head;
    reply_start(&head, conn, 416, "Requested range not satisfiable");
    reply_send(&head, nullptr);
    return;
  }

  /* A body the layer collected in an unnamed file beside the target is
   * the new file already. */
  if (conn->body.error != 0) {
    errno = conn->body.error;
    send_system_error(conn, 577, "Internal Server Error", "write", path);
    return;
  }
  struct put_temp temp;
  int collected = ranged ? -1 : take_put_body_file(conn);
  temp.fd = collected;
  temp.named = 0;
  if (temp.fd < 0 && !open_put_temp(path, &temp)) {
    send_system_error(conn, 500, "Internal Server Error", "open", temp.dir);
    return;
  }
  if (ranged) {
    conn->request->status_code = 206;
    if (exists && !copy_old_file(conn, path, temp.fd)) {
      discard_put_temp(&temp);
      return;
    }
    if (lseek(temp.fd, (off_t)first, SEEK_SET) < 0) {
      send_system_error(conn, 500, "Internal Server Error", "lseek", path);
      discard_put_temp(&temp);
      return;
    }
  }
  if (collected < 0 && !receive_body(conn, path, temp.fd)) {
    discard_put_temp(&temp);
    return;
  }
  if (!link_put_temp(&temp, path, exists)) {
    send_system_error(conn, 500, "Internal Server Error", "rename", path);
    discard_put_temp(&temp);
    return;
  }
  discard_put_temp(&temp);
  send_stored(conn);
}

/* A ".put-" file whose process no longer runs; this process's own files
 * belong to uploads that still run (another engine of it may serve the
 * same folder). */
static int sweep_entry(const char *name, const struct stat *, int type, struct FTW *) {
  if (type != FTW_F || !is_put_temp_name(name)) return 0;
  const char *base = strrchr(name, '/');
  long pid = strtol((base != nullptr ? base + 1 : name) + 5, nullptr, 10);
  if (pid > 0 && pid != (long)getpid() && kill((pid_t)pid, 0) != 0 && errno == ESRCH) unlink(name);
  return 0;
}

void remove_stale_put_files(struct mg_context *ctx) {
  const char *list = ctx->option_values[DOCUMENT_ROOT];
  struct list_entry e;
  for (const char *p = list; (p = next_list_entry(p, &e)) != nullptr;) {
    /* The root first, then the directory of each alias. */
    int is_root = e.text == list;
    const char *dir = is_root ? e.text : e.value;
    size_t length = is_root ? e.length : e.value_length;
    if (dir == nullptr || length == 0) continue;
    char native[PATH_SIZE];
    snprintf(native, sizeof native, "%.*s", (int)length, dir);
    nftw(native, sweep_entry, SWEEP_OPEN_DIRS, FTW_PHYS | FTW_MOUNT);
  }
}
