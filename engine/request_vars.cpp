/*
 * request_vars.cpp: looking up request headers, form variables and cookies.
 */
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

static int hex_value(int c);

// Gives the first match when a name repeats. The result points into the connection's buffer, whose
// bytes move between requests, so a caller that needs it longer must copy it.
const char *find_header(const struct mg_request_info *ri, const char *name) {
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, name) == 0) return ri->headers[i].value;
  }
  return nullptr;
}

const char *mg_get_header(const struct mg_connection *conn, const char *name) {
  return find_header(conn->request, name);
}

// Expects a digit already checked with isxdigit: 'B' becomes 'b' and gives 11.
static int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  return tolower(c) - 'a' + 10;
}

// Gives the decoded length without the final zero byte, and cuts the text short when dst is full.
// A "%" without two hex digits behind it is copied as it stands.
int percent_decode(const char *src, size_t src_len, char *dst, size_t dst_size, int plus_as_blank) {
  if (dst_size == 0) return 0;
  size_t i = 0, j = 0;
  for (; i < src_len && j < dst_size - 1; j++) {
    if (src[i] == '%' && i + 2 < src_len && isxdigit((unsigned char)src[i + 1]) &&
        isxdigit((unsigned char)src[i + 2])) {
      dst[j] = (char)((hex_value((unsigned char)src[i + 1]) << 4) |
                      hex_value((unsigned char)src[i + 2]));
      i += 3;
    } else {
      dst[j] = plus_as_blank && src[i] == '+' ? ' ' : src[i];
      i++;
    }
  }
  dst[j] = '\0';
  return (int)j;
}

// Gives the decoded length, or -1 when the name is absent or the value does not fit. The size
// check uses the encoded length, so "a%20b" needs a dst_len of 6 although it decodes to 3 bytes.
int mg_get_var(const char *data, size_t data_len, const char *name, char *dst, size_t dst_len) {
  if (dst_len > 0) dst[0] = '\0';
  size_t name_len = strlen(name);
  const char *end = data + data_len;
  for (size_t p = 0; p + name_len < data_len; p++) {
    if ((p == 0 || data[p - 1] == '&') && data[p + name_len] == '=' &&
        strncasecmp(data + p, name, name_len) == 0) {
      const char *value = data + p + name_len + 1;
      const char *amp = (const char *)memchr(value, '&', (size_t)(end - value));
      size_t value_len = (size_t)((amp ? amp : end) - value);
      return value_len < dst_len ? percent_decode(value, value_len, dst, dst_len, 1) : -1;
    }
  }
  return -1;
}

int mg_get_cookie(const struct mg_connection *conn, const char *name, char *dst, size_t dst_size) {
  if (dst_size > 0) dst[0] = '\0';
  const char *header = find_header(conn->request, "Cookie");
  if (header == nullptr) return 0;
  size_t name_len = strlen(name);
  if (name_len == 0) return -1;
  /* Whole names only: "id" must not find the cookie "sid". */
  const char *p = header;
  while ((p = strstr(p, name)) != nullptr) {
    if (p[name_len] == '=' && (p == header || p[-1] == ';' || p[-1] == ' ' || p[-1] == '\t')) break;
    p += name_len;
  }
  if (p == nullptr) return -1;
  const char *value = p + name_len + 1;
  const char *blank = strchr(value, ' ');
  size_t len = blank ? (size_t)(blank - value) : strlen(value);
  if (len > 0 && value[len - 1] == ';') len--;
  if (len >= 2 && value[0] == '"' && value[len - 1] == '"') {
    value++;
    len -= 2;
  }
  if (len >= dst_size) return -1;
  memcpy(dst, value, len);
  dst[len] = '\0';
  return (int)len + 1;
}
