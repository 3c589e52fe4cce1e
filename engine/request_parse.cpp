/*
 * request_parse.cpp: finding the end of a request head and splitting it in
 * place into the request record. The parsers only parse and give a code;
 * the request loop writes the error replies. Also used on CGI output.
 */
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

/*
 * head = *(line) empty-line, where lines end in LF or CRLF.
 * Gives the length through the empty line's LF, 0 while incomplete, -1 when
 * a control byte (below 0x20 except CR and LF, or 0x7F) precedes an
 * incomplete head. Bytes of 0x80 and above are allowed.
 */
int header_block_length(const char *b, int n) {
  int result = 0;
  for (int i = 0; i < n - 1; i++) {
    unsigned char c = (unsigned char)b[i];
    if (c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') {
      result = -1;
    } else if (c == '\n' && b[i + 1] == '\n') {
      return i + 2;
    } else if (c == '\n' && i + 2 < n && b[i + 1] == '\r' && b[i + 2] == '\n') {
      return i + 3;
    }
  }
  return result;
}

/* What was scanned holds no end and no control byte, and only its last two
 * bytes can begin an end, so each byte is scanned about once: a client
 * trickling its head cannot make the server rescan it. */
int head_length_so_far(const char *buf, int data_length, int *scanned) {
  int from = *scanned > 2 ? *scanned - 2 : 0;
  int result = header_block_length(buf + from, data_length - from);
  if (result > 0) return result + from;
  *scanned = data_length;
  return result;
}

int read_request_head(struct mg_connection *conn, char *buf, int size, int *data_length) {
  int result = header_block_length(buf, *data_length);
  int scanned = *data_length;
  while (result == 0 && *data_length < size) {
    int n = raw_read(conn, buf + *data_length, size - *data_length);
    if (n <= 0) break;
    *data_length += n;
    result = head_length_so_far(buf, *data_length, &scanned);
  }
  return result;
}

/* The token up to the first delimiter; the delimiter and the skip-set bytes
 * after it become zero bytes and the cursor moves behind them. */
static char *split_token(char **cursor, const char *delimiters, const char *skip) {
  char *begin = *cursor;
  char *end = begin + strcspn(begin, delimiters);
  if (*end != '\0') {
    *end++ = '\0';
    while (*end != '\0' && strchr(skip, *end) != nullptr) *end++ = '\0';
  }
  *cursor = end;
  return begin;
}

/* A carriage return that does not end a line (the loop's zero byte stands
 * for the head's last line feed). */
static int has_bare_cr(const char *text, const char *end) {
  for (const char *p = text; p < end && (p = (const char *)memchr(p, '\r', (size_t)(end - p)));
       p++) {
    if (p[1] != '\n' && p[1] != '\0') return 1;
  }
  return 0;
}

/* A name is visible bytes up to the colon: a blank before the colon, or a
 * line that begins with one (an obsolete folded line), is refused. */
static int is_header_name(const char *name, size_t length) {
  if (length == 0) return 0;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c <= 0x20 || c == 0x7f) return 0;
  }
  return 1;
}

static int is_framing_header(const char *name) {
  return strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Transfer-Encoding") == 0;
}

/*
 * header = name ":" *blank value (CR LF | LF). The first 64 lines are kept;
 * a line past them that names Content-Length or Transfer-Encoding is
 * refused, since the record could not hold what frames the body. Gives 0
 * for a bare CR, a line without a colon or a name with a blank or control
 * byte: each is read one way here and another way by some proxy.
 */
int parse_header_lines(char **cursor, struct mg_request_info *ri) {
  if (has_bare_cr(*cursor, *cursor + strlen(*cursor))) return 0;
  for (int i = 0; **cursor != '\0'; i++) {
    size_t name_length = strcspn(*cursor, ":\r\n");
    if ((*cursor)[name_length] != ':' || !is_header_name(*cursor, name_length)) return 0;
    char *name = split_token(cursor, ":", " ");
    char *value = split_token(cursor, "\r\n", "\r\n");
    if (i < MAX_HEADERS) {
      ri->headers[i].name = name;
      ri->headers[i].value = value;
      ri->header_count = i + 1;
    } else if (is_framing_header(name)) {
      return 0;
    }
  }
  return 1;
}

/* token = 1*( ALPHA / DIGIT / one of "!#$%&'*+-.^_`|~" ) */
static int is_token(const char *text) {
  if (*text == '\0') return 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (!isalnum((unsigned char)*p) && strchr("!#$%&'*+-.^_`|~", *p) == nullptr) return 0;
  }
  return 1;
}

/* request-line = method " "+ target " "+ "HTTP/" version (CR LF | LF) headers,
 * method = token. A method the engine does not know is well formed all the
 * same: the dispatcher answers it. */
int parse_request(char *text, struct mg_request_info *ri) {
  while (*text != '\0' && isspace((unsigned char)*text)) text++;
  if (has_bare_cr(text, text + strcspn(text, "\n"))) return -1;
  ri->request_method = split_token(&text, " ", " ");
  ri->uri = split_token(&text, " ", " ");
  ri->http_version = split_token(&text, "\r\n", "\r\n");
  if (!is_token(ri->request_method) || strncmp(ri->http_version, "HTTP/", 5) != 0) return 0;
  ri->http_version += 5;
  return parse_header_lines(&text, ri) ? 1 : -1;
}

/* Host = uri-host [ ":" port ], in the bytes a name or an address may
 * hold; it may be empty (a target without an authority). */
static int is_host_value(const char *value) {
  for (const char *p = value; *p != '\0'; p++) {
    if (!isalnum((unsigned char)*p) && strchr("-._~%!$&'()*+,;=:[]", *p) == nullptr) return 0;
  }
  return 1;
}

/* An HTTP/1.1 request names its host, and no request names two: where two
 * parts of a chain pick different ones, each serves another site. */
static int has_one_host(const struct mg_request_info *ri) {
  const char *host = nullptr;
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, "Host") != 0) continue;
    if (host != nullptr || !is_host_value(ri->headers[i].value)) return 0;
    host = ri->headers[i].value;
  }
  return host != nullptr || strcmp(ri->http_version, "1.1") != 0;
}

/* A control byte other than the tab: a zero byte would end the text that
 * the parser sees while the head goes on, and the others are read one way
 * here and another by some proxy. */
static int has_control_byte(const char *head, int length) {
  for (int i = 0; i < length; i++) {
    unsigned char c = (unsigned char)head[i];
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return 1;
  }
  return 0;
}

/*
 * absolute-form = ("http" | "https") "://" authority [ path ] [ "?" query ],
 * the scheme in any case, the authority a Host value without "@" (user
 * information has no place in a request). In place: the authority moves to
 * the start of the target's text and becomes every Host header's value,
 * since it names the host and the header does not; the target becomes the
 * path and query, "/" when the path is empty. Gives 0 for any other form.
 */
static int take_absolute_target(struct mg_request_info *ri) {
  char *uri = ri->uri;
  size_t scheme = strncasecmp(uri, "http://", 7) == 0    ? 7
                  : strncasecmp(uri, "https://", 8) == 0 ? 8
                                                         : 0;
  if (scheme == 0) return 0;
  size_t length = strcspn(uri + scheme, "/?");
  char *rest = uri + scheme + length;
  char end = *rest;
  *rest = '\0';
  int valid = length > 0 && is_host_value(uri + scheme);
  *rest = end;
  if (!valid) return 0;
  /* Each move goes to lower addresses, below what it has yet to read. */
  memmove(uri, uri + scheme, length);
  uri[length] = '\0';
  char *path = uri + length + 1;
  char *w = path;
  if (*rest != '/') *w++ = '/';
  memmove(w, rest, strlen(rest) + 1);
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, "Host") == 0) ri->headers[i].value = uri;
  }
  ri->uri = path;
  return 1;
}

int parse_request_head(struct mg_connection *conn) {
  struct mg_request_info *ri = conn->request;
  /* Looked for before the split, which writes zero bytes of its own; the
   * head is still split, so that the 400 quotes its method alone. */
  int control = has_control_byte(conn->buffer, conn->request_length - 1);
  int parsed = parse_request(conn->buffer, ri);
  if (parsed != 1) return parsed;
  if (control || !has_one_host(ri)) return 0;
  /* A proxy takes every form as it is; an origin server takes a path, "*"
   * for OPTIONS alone (it names no resource), and the absolute form that
   * clients send to a proxy, read as its path. */
  if (conn->client.proxy_port || ri->uri[0] == '/') return 1;
  if (strcmp(ri->uri, "*") == 0) return strcmp(ri->request_method, "OPTIONS") == 0;
  return take_absolute_target(ri);
}

/* field-value OWS aside: 1*DIGIT. Gives 1 with the value, 0 for another
 * text, -1 for a number beyond int64_t (no body of ours is that long). */
static int plain_decimal(const char *text, int64_t *value) {
  while (*text == ' ' || *text == '\t') text++;
  size_t digits = strspn(text, "0123456789");
  if (digits == 0) return 0;
  const char *rest = text + digits;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (*rest != '\0') return 0;
  int64_t n = 0;
  for (size_t i = 0; i < digits; i++) {
    int digit = text[i] - '0';
    if (n > (INT64_MAX - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  *value = n;
  return 1;
}

/* "chunked" alone, as one header, blanks around it aside. */
static int is_chunked_alone(const char *value) {
  while (*value == ' ' || *value == '\t') value++;
  if (strncasecmp(value, "chunked", 7) != 0) return 0;
  for (value += 7; *value == ' ' || *value == '\t'; value++) {
  }
  return *value == '\0';
}

/* A Transfer-Encoding beside a Content-Length is refused (400) whatever the
 * length says: two peers would frame the body two ways. A coding other
 * than chunked alone is one the engine cannot undo (501). */
int request_framing(const struct mg_request_info *ri, int64_t *content_length) {
  *content_length = -1;
  int codings = 0, chunked = 0, lengths = 0;
  for (int i = 0; i < ri->header_count; i++) {
    const struct mg_header *h = &ri->headers[i];
    if (strcasecmp(h->name, "Transfer-Encoding") == 0) {
      codings++;
      chunked = is_chunked_alone(h->value);
      continue;
    }
    if (strcasecmp(h->name, "Content-Length") != 0) continue;
    lengths++;
    int64_t n;
    int plain = plain_decimal(h->value, &n);
    if (plain < 0) return 413;
    if (plain == 0 || (*content_length != -1 && n != *content_length)) return 400;
    *content_length = n;
  }
  if (codings == 0) return 0;
  if (lengths > 0) return 400;
  if (codings > 1 || !chunked) return 501;
  *content_length = BODY_CHUNKED;
  return 0;
}
