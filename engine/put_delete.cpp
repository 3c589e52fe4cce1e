/*
 * PUT: stores a request body as a file below the document root, creating
 * missing directories on the way. The body goes into a temporary file in
 * the target's directory, which replaces the target only when the whole body
 * has arrived, so a failed upload never destroys the file it meant to replace.
 */
#include "internal.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static FILE *open_temp_beside(const char *path, char tmp[PATH_SIZE]);
static void send_stored(struct mg_connection *conn);

/* The head names no length: the connection ends with the reply. */
static void send_stored(struct mg_connection *conn) {
  struct reply_head head;
  reply_start(&head, conn, conn->request.status_code, "OK");
  reply_send(&head, nullptr);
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
    if (fs_stat(dir, &info) != 0 && fs_mkdir(dir) != 0) return -1;
    if (p[1] == '\0') return 0;
  }
  return 1;
}

/* A name no other request uses, in the directory of path: ".put-" with the
 * process id and a counter, opened exclusively. */
static FILE *open_temp_beside(const char *path, char tmp[PATH_SIZE]) {
  static std::atomic<unsigned> counter{0};
  int dir_len = (int)strlen(path);
  while (dir_len > 0 && path[dir_len - 1] != '/' && path[dir_len - 1] != '\\') dir_len--;
  for (int attempt = 0; attempt < 16; attempt++) {
    int n = snprintf(tmp, PATH_SIZE, "%.*s.put-%ld-%u", dir_len, path, (long)getpid(), counter++);
    if (n >= PATH_SIZE) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    FILE *fp = fs_open(tmp, "wbx");
    if (fp != nullptr || errno != EEXIST) return fp;
  }
  return nullptr;
}

void store_put_body(struct mg_connection *conn, const char *path) {
  struct file_info info;
  int exists = fs_stat(path, &info) == 0;
  conn->request.status_code = exists ? 200 : 201;

  /* The replies have no length: their end is the connection's. */
  conn->must_close = 1;
  int rc = put_dir(path);
  if (rc == 0) {
    send_stored(conn);
    return;
  }
  if (rc < 0) {
    send_status_reply(conn, 500, "Internal Server Error", "put_dir(%s): %s", path, strerror(errno));
    return;
  }
  if (exists && info.is_directory) {
    send_status_reply(conn, 500, "Internal Server Error", "fopen(%s): %s", path, strerror(EISDIR));
    return;
  }

  char tmp[PATH_SIZE];
  FILE *fp = open_temp_beside(path, tmp);
  if (fp == nullptr) {
    send_status_reply(conn, 500, "Internal Server Error", "fopen(%s): %s", path, strerror(errno));
    return;
  }

  /* The new file starts empty, so the bytes before a start offset read back
   * as zeros. */
  const char *range = mg_get_header(conn, "Content-Range");
  long long r1, r2;
  if (range != nullptr && sscanf(range, "bytes=%lld-%lld", &r1, &r2) >= 1) {
    conn->request.status_code = 206;
    if (lseek(fileno(fp), (off_t)r1, SEEK_SET) < 0) {
      send_status_reply(conn, 500, "Internal Server Error", "fseek(%s): %s", path, strerror(errno));
      fclose(fp);
      fs_remove(tmp);
      return;
    }
  }

  /* The body goes to the descriptor unbuffered: a failed write is seen
   * while the body is forwarded. */
  struct mg_connection file = {};
  attach_pipe(&file, fileno(fp));
  int ok = forward_request_body(conn, &file);
  fclose(fp);
  if (ok && fs_rename(tmp, path) != 0) {
    send_status_reply(conn, 500, "Internal Server Error", "rename(%s): %s", path, strerror(errno));
    ok = 0;
  }
  if (!ok) {
    fs_remove(tmp);
    return;
  }
  send_stored(conn);
}
