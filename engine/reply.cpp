/*
 * reply.cpp: the heads of the engine's own replies, the keep-alive
 * decision, and the plain-text status reply.
 *
 * A head is built in steps, each at most once and in this order, with
 * header lines between them:
 *
 *   reply_start (status line) -> reply_length (Content-Length, Connection)
 *     -> reply_end or reply_send (the empty line)
 *
 * reply_length is left out by a reply whose head names neither length nor
 * Connection; such a final reply ends with the connection. Interim (1xx)
 * heads change neither the request's status nor the connection. Every final
 * head carries the Date header, right behind its status line.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "internal.h"

static void status_reply(struct mg_connection *conn, int status, const char *reason,
                         const char *header, const char *fmt, va_list ap);
static int add_line(struct reply_head *head, const char *first, const char *separator,
                    const char *value, size_t length);

int kept_after_reply(const struct mg_connection *conn) {
  return !conn->out.failed && (conn->proxy_peer != nullptr || keep_alive_requested(conn));
}

int keep_alive_requested(const struct mg_connection *conn) {
  const struct mg_context *ctx = conn->context;
  if (conn->must_close || !option_is_yes(ctx, ENABLE_KEEP_ALIVE) || ctx->stop_state.load() != 0)
    return 0;
  /* Connection = #token, in any number of headers: "close" anywhere ends
   * the connection, "keep-alive" keeps an HTTP/1.0 one, and the rest (TE,
   * Upgrade) name hop-by-hop headers and decide nothing. */
  const struct mg_request_info *ri = conn->request;
  int keep = ri->http_version != nullptr && strcmp(ri->http_version, "1.1") == 0;
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, "Connection") != 0) continue;
    for (const char *p = ri->headers[i].value; *p != '\0';) {
      p += strspn(p, " \t,");
      size_t n = strcspn(p, " \t,");
      if (n == 5 && strncasecmp(p, "close", n) == 0) return 0;
      if (n == 10 && strncasecmp(p, "keep-alive", n) == 0) keep = 1;
      p += n;
    }
  }
  return keep;
}

/* "keep-alive" or "close", for the "Connection:" header of a reply. */
static const char *connection_header_value(const struct mg_connection *conn) {
  return keep_alive_requested(conn) ? "keep-alive" : "close";
}

/* The decimal digits of v >= 0, at the end of out; gives where they start. */
static char *decimal(int64_t v, char *end) {
  do {
    *--end = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

void reply_start(struct reply_head *head, struct mg_connection *conn, int status,
                 const char *reason) {
  head->conn = conn;
  head->body_length = REPLY_NO_LENGTH;
  head->framed = 0;
  head->length = 0;
  head->interim = status < 200;
  if (!head->interim) conn->request->status_code = status;
  if (status >= 100 && status <= 999) {
    /* "HTTP/1.1 200" as a field's name, the reason its value */
    char code[13] = "HTTP/1.1 000";
    decimal(status, code + 12);
    add_line(head, code, " ", reason, strlen(reason));
  } else {
    reply_header(head, "HTTP/1.1 %d %s", status, reason);
  }
  if (!head->interim) {
    static thread_local struct date_text now;
    const char *date = http_date(&now, (int64_t)time(nullptr));
    reply_field(head, "Date", date, strlen(date));
  }
}

/* Four bytes stay free behind each line's text: its line end and the empty
 * line that ends the head. A line that does not fit whole is left out, not
 * cut: a cut line says something else (a shorter length, another Location),
 * and once a line has filled the head no room is left for any other. */
static int left_out(struct reply_head *head, int n, const char *text, int room) {
  int shown = room < 0 || n < 0 ? 0 : room < 60 ? room : 60;
  log_engine_error(head->conn, "%s: a %d-byte line does not fit the head, left out: [%.*s]",
                   "reply_header", n, shown, text);
  return 0;
}

int reply_header(struct reply_head *head, const char *fmt, ...) {
  char *line = head->text + head->length;
  int room = REPLY_HEAD_SIZE - 4 - head->length; /* -2 once the head is full */
  va_list ap;
  va_start(ap, fmt);
  int n = room >= 0 ? vsnprintf(line, (size_t)room + 1, fmt, ap) : vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || n > room) return left_out(head, n, line, room);
  memcpy(line + n, "\r\n", 2);
  head->length += n + 2;
  return 1;
}

/* The line first, separator, then the value's length bytes. */
static int add_line(struct reply_head *head, const char *first, const char *separator,
                    const char *value, size_t length) {
  char *line = head->text + head->length;
  int room = REPLY_HEAD_SIZE - 4 - head->length;
  size_t first_length = strlen(first), separator_length = strlen(separator);
  size_t n = first_length + separator_length + length;
  if (room < 0 || n > (size_t)room) return left_out(head, (int)n, first, (int)first_length);
  memcpy(line, first, first_length);
  memcpy(line + first_length, separator, separator_length);
  memcpy(line + first_length + separator_length, value, length);
  memcpy(line + n, "\r\n", 2);
  head->length += (int)n + 2;
  return 1;
}

int reply_field(struct reply_head *head, const char *name, const char *value, size_t value_length) {
  return add_line(head, name, ": ", value, value_length);
}

/* A reply to HEAD never has a body, so it needs no length to end: the
 * connection may stay for the next request. */
void reply_length(struct reply_head *head, int64_t body_length) {
  head->framed = 1;
  head->body_length = body_length == REPLY_NO_BODY ? 0 : body_length;
  char digits[24];
  char *end = digits + sizeof digits;
  if (body_length == REPLY_CHUNKED) {
    reply_field(head, "Transfer-Encoding", "chunked", 7);
  } else if (body_length == REPLY_NO_LENGTH && !is_head_request(head->conn)) {
    head->conn->must_close = 1;
  } else if (body_length >= 0) {
    const char *start = decimal(body_length, end);
    if (!reply_field(head, "Content-Length", start, (size_t)(end - start)))
      head->conn->must_close = 1; /* without its length the body ends with the connection */
  }
  const char *connection = connection_header_value(head->conn);
  reply_field(head, "Connection", connection, strlen(connection));
}

int is_head_request(const struct mg_connection *conn) {
  const char *method = conn->request->request_method;
  return method != nullptr && strcmp(method, "HEAD") == 0;
}

int64_t reply_end(struct reply_head *head) {
  memcpy(head->text + head->length, "\r\n", 2);
  head->length += 2;
  if (!head->framed && !head->interim) head->conn->must_close = 1;
  /* A reply to HEAD announces the body's length but never carries it: the
   * client would read those bytes as the start of the next reply. */
  if (is_head_request(head->conn)) return 0;
  return head->body_length;
}

int reply_send(struct reply_head *head, const void *body) {
  struct mg_connection *conn = head->conn;
  int64_t announced = reply_end(head);
  int64_t body_length = announced < 0 || body == nullptr ? 0 : announced;
  if (body_length > FORMAT_BUFFER_SIZE) body_length = FORMAT_BUFFER_SIZE;
  /* Head and body leave in one write: a second small write would wait for
   * the peer's delayed acknowledgement. */
  int head_length = head->length;
  if (body_length > 0) memcpy(head->text + head_length, body, (size_t)body_length);
  int whole = !head->interim && body_length == announced;
  int64_t written =
      (whole ? raw_write_last : raw_write)(conn, head->text, head_length + body_length);
  if (written > head_length) conn->bytes_sent += written - head_length;
  return written == head_length + body_length;
}

static void status_reply(struct mg_connection *conn, int status, const char *reason,
                         const char *header, const char *fmt, va_list ap) {
  conn->request->status_code = status;
  if (invoke_callback(conn, EVENT_HTTP_ERROR) != nullptr) return;

  char body[FORMAT_BUFFER_SIZE];
  int body_length = 0;
  body[0] = '\0';
  if (status >= 200 && status != 204 && status != 304) {
    body_length = format_text(conn, body, sizeof body, "Error %d: %s", status, reason);
    log_engine_error(conn, "%s", body);
    if (body_length < (int)sizeof body - 1) {
      body[body_length++] = '\n';
      body_length +=
          format_bounded(conn, body + body_length, sizeof body - (size_t)body_length, fmt, ap);
    }
  }
  struct reply_head head;
  reply_start(&head, conn, status, reason);
  reply_header(&head, "%s", "Content-Type: text/plain");
  if (header != nullptr) reply_header(&head, "%s", header);
  reply_length(&head, body_length);
  reply_send(&head, body);
}

void send_status_reply(struct mg_connection *conn, int status, const char *reason, const char *fmt,
                       ...) {
  va_list ap;
  va_start(ap, fmt);
  status_reply(conn, status, reason, nullptr, fmt, ap);
  va_end(ap);
}

void send_status_reply_with(struct mg_connection *conn, int status, const char *reason,
                            const char *header, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  status_reply(conn, status, reason, header, fmt, ap);
  va_end(ap);
}

void mg_send_error_reply(struct mg_connection *conn, int status, const char *reason,
                         const char *message) {
  send_status_reply(conn, status, reason, "%s", message);
}

void send_system_error(struct mg_connection *conn, int status, const char *reason, const char *call,
                       const char *path) {
  int error = errno;
  log_engine_error(conn, "%s(%s): %s", call, path, strerror(error));
  send_status_reply(conn, status, reason, "%s: %s", call, strerror(error));
}

const char *status_reason(int status) {
  static const struct {
    int status;
    const char *reason;
  } reasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  for (const auto &r : reasons)
    if (r.status == status) return r.reason;
  return status < 400 ? "OK" : "Error";
}
