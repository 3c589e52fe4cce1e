/*
 * log.cpp: the error log (engine messages, offered to the callback first)
 * and the access log (one line per request). Each line is written through a
 * stream opened for it alone, so concurrent threads need no lock. Control
 * bytes of request texts are written as \xNN, so a client cannot start a
 * log line of its own; in the access log quotes and backslashes are written
 * so too, so a client cannot end a quoted field and forge the ones after it.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "internal.h"

static void append_escaped(std::string &out, const char *text, int access_log);
static void append_quoted_header(std::string &out, const struct mg_connection *conn,
                                 const char *name);
static void append_log_date(std::string &out, int64_t when);
static void append_line(const char *path, const std::string &line);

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

static void append_line(const char *path, const std::string &line) {
  FILE *f = fs_open(path, "a+");
  if (f == nullptr) return;
  fwrite(line.data(), 1, line.size(), f);
  fclose(f);
}

static void vlog(struct mg_connection *conn, const char *fmt, va_list ap) {
  char message[FORMAT_BUFFER_SIZE];
  vsnprintf(message, sizeof message, fmt, ap);
  conn->request.log_message = message;
  const char *path = conn->context->option_values[ERROR_LOG_FILE];
  if (invoke_callback(conn, EVENT_LOG) == nullptr && path != nullptr) {
    char stamp[40];
    snprintf(stamp, sizeof stamp, "[%010lu] [error] [client ", (unsigned long)time(nullptr));
    std::string line = stamp;
    append_ip(line, conn->request.remote_ip);
    line += "] ";
    if (conn->request.request_method != nullptr) {
      append_escaped(line, conn->request.request_method, 0);
      line += ' ';
      append_escaped(line, conn->request.uri ? conn->request.uri : "", 0);
      line += ": ";
    }
    append_escaped(line, message, 0);
    line += '\n';
    append_line(path, line);
  }
  conn->request.log_message = nullptr;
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
  const char *value = find_header(&conn->request, name);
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
  const struct mg_request_info *ri = &conn->request;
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
  append_line(path, line);
}
