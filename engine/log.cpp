/*
 * log.cpp: the error log (engine messages, offered to the callback first)
 * and the access log (one line per request). Both files stay open (see
 * struct log_file); each line leaves in one append-mode write. Control
 * bytes of request texts are written as \xNN, so a client cannot start a
 * log line of its own or reach a terminal that shows a message; in the
 * access log quotes and backslashes are written so too, so a client cannot
 * end a quoted field and forge the ones after it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "internal.h"

static void append_escaped(std::string &out, const char *text, int access_log);
static void append_quoted_header(std::string &out, const struct mg_connection *conn,
                                 const char *name);
static void append_log_date(std::string &out, int64_t when);
static void follow_path(struct log_file *log, const char *path) REQUIRES(log->lock);
static void append_line(struct log_file *log, const char *path, const std::string &line);

static void append_escaped(std::string &out, const char *text, int access_log) {
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) {
    if (*p < 0x20 || *p == 0x7f || (access_log && (*p == '"' || *p == '\\'))) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
    } else {
      out += (char)*p;
    }
  }
}

void format_ipv4(uint32_t ip, char text[16]) {
  snprintf(text, 16, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

static void append_ip(std::string &out, uint32_t ip) {
  char text[16];
  format_ipv4(ip, text);
  out += text;
}

/* Opens the file anew when the path names another file than the one held
 * (or none is held). */
static void follow_path(struct log_file *log, const char *path) {
  char native[PATH_SIZE];
  struct stat st;
  if (to_native_path(path, native) == 0) return;
  if (log->fd >= 0 && stat(native, &st) == 0 && st.st_dev == log->device && st.st_ino == log->inode)
    return;
  int fd = open(native, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  if (log->fd >= 0) close(log->fd);
  log->fd = fd;
  log->device = st.st_dev;
  log->inode = st.st_ino;
}

/* A log reports no failure of its own: a line that cannot be written is
 * lost. errno is kept, so that the caller's message about a failed call
 * still has it afterwards. */
static void append_line(struct log_file *log, const char *path, const std::string &line) {
  int saved_errno = errno;
  MutexLock hold(&log->lock);
  follow_path(log, path);
  if (log->fd >= 0) fs_write_all(log->fd, line.data(), line.size());
  errno = saved_errno;
}

void open_logs(struct mg_context *ctx) {
  const int ids[] = {ERROR_LOG_FILE, ACCESS_LOG_FILE};
  struct log_file *logs[] = {&ctx->error_log, &ctx->access_log};
  for (int i = 0; i < 2; i++) {
    if (ctx->option_values[ids[i]] == nullptr) continue;
    MutexLock hold(&logs[i]->lock);
    follow_path(logs[i], ctx->option_values[ids[i]]);
  }
}

void close_logs(struct mg_context *ctx) {
  for (struct log_file *log : {&ctx->error_log, &ctx->access_log}) {
    MutexLock hold(&log->lock);
    if (log->fd >= 0) close(log->fd);
    log->fd = -1;
  }
}

/* The callback gets the message escaped as the file does: whatever shows
 * it (a console, the host's log) cannot be sent control bytes either. */
static void vlog(struct mg_connection *conn, const char *fmt, va_list ap) {
  int saved_errno = errno;
  char raw[FORMAT_BUFFER_SIZE];
  vsnprintf(raw, sizeof raw, fmt, ap);
  std::string message;
  append_escaped(message, raw, 0);
  /* Between requests (a handshake, an idle read) the callback still gets
   * the peer's fields. */
  struct mg_request_info between;
  int lent = conn->request == nullptr;
  if (lent) {
    start_request_info(conn, &between);
    conn->request = &between;
  }
  conn->request->log_message = &message[0];
  const char *path = conn->context->option_values[ERROR_LOG_FILE];
  if (invoke_callback(conn, EVENT_LOG) == nullptr && path != nullptr) {
    char stamp[40];
    snprintf(stamp, sizeof stamp, "[%010lu] [error] [client ", (unsigned long)time(nullptr));
    std::string line = stamp;
    append_ip(line, conn->request->remote_ip);
    line += "] ";
    if (conn->request->request_method != nullptr) {
      append_escaped(line, conn->request->request_method, 0);
      line += ' ';
      append_escaped(line, conn->request->uri ? conn->request->uri : "", 0);
      line += ": ";
    }
    line += message;
    line += '\n';
    append_line(&conn->context->error_log, path, line);
  }
  conn->request->log_message = nullptr;
  if (lent) conn->request = nullptr;
  errno = saved_errno;
}

void log_engine_error(struct mg_connection *conn, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(conn, fmt, ap);
  va_end(ap);
}

void log_context_error(struct mg_context *ctx, const char *fmt, ...) {
  /* The context message record: no request, client address 0.0.0.0. */
  struct mg_connection *record = new (std::nothrow) mg_connection();
  if (record == nullptr) return;
  record->context = ctx;
  record->client.handle = -1;
  va_list ap;
  va_start(ap, fmt);
  vlog(record, fmt, ap);
  va_end(ap);
  delete record;
}

/* Local time as day/Mon/year:hh:mm:ss +hhmm, month names in English. */
static void append_log_date(std::string &out, int64_t when) {
  time_t t = (time_t)when;
  struct tm tm;
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
           month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
           offset / 60, offset % 60);
  out += text;
}

static void append_quoted_header(std::string &out, const struct mg_connection *conn,
                                 const char *name) {
  const char *value = find_header(conn->request, name);
  if (value == nullptr) {
    out += " -";
    return;
  }
  out += " \"";
  append_escaped(out, value, 1);
  out += '"';
}

void write_access_log(struct mg_connection *conn) {
  const char *path = conn->context->option_values[ACCESS_LOG_FILE];
  if (path == nullptr) return;
  const struct mg_request_info *ri = conn->request;
  std::string line;
  append_ip(line, ri->remote_ip);
  line += " - ";
  append_escaped(line, ri->remote_user ? ri->remote_user : "-", 1);
  line += " [";
  append_log_date(line, conn->start_time);
  line += "] \"";
  append_escaped(line, ri->request_method ? ri->request_method : "-", 1);
  line += ' ';
  append_escaped(line, ri->uri ? ri->uri : "-", 1);
  line += " HTTP/";
  append_escaped(line, ri->http_version ? ri->http_version : "", 1);
  char numbers[48];
  snprintf(numbers, sizeof numbers, "\" %d %lld", ri->status_code, (long long)conn->bytes_sent);
  line += numbers;
  append_quoted_header(line, conn, "Referer");
  append_quoted_header(line, conn, "User-Agent");
  line += '\n';
  append_line(&conn->context->access_log, path, line);
}
