/*
 * request_vars_fuzz.cpp: mg_get_var and mg_get_cookie, each checked against
 * a plain reading of its rules, with destinations of every small size.
 * Input: destination size byte, the name up to a zero byte, then the data
 * (the form data, and the "Cookie" header value up to its first zero byte).
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "fuzz_engine.h"

namespace {

mg_context *context;

int hex(char c) {
  return isdigit((unsigned char)c) ? c - '0' : tolower((unsigned char)c) - 'a' + 10;
}

/* The first variable named name (ASCII case ignored) after the start or an
 * "&"; its value up to the next "&", decoded with "+" as a blank. */
int expected_var(const std::string &data, const std::string &name, size_t size, std::string *out) {
  for (size_t p = 0; p + name.size() < data.size(); p++) {
    if ((p > 0 && data[p - 1] != '&') || data[p + name.size()] != '=' ||
        strncasecmp(data.c_str() + p, name.c_str(), name.size()) != 0 ||
        memchr(data.data() + p, '\0', name.size()) != nullptr)
      continue;
    size_t start = p + name.size() + 1;
    size_t end = data.find('&', start);
    std::string value =
        data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (value.size() >= size) return -1;
    for (size_t i = 0; i < value.size() && out->size() + 1 < size;) {
      if (value[i] == '%' && i + 2 < value.size() && isxdigit((unsigned char)value[i + 1]) &&
          isxdigit((unsigned char)value[i + 2])) {
        *out += (char)(hex(value[i + 1]) << 4 | hex(value[i + 2]));
        i += 3;
      } else {
        *out += value[i] == '+' ? ' ' : value[i];
        i++;
      }
    }
    return (int)out->size();
  }
  return -1;
}

/* Whole cookie names only: the name starts the header or follows ";" or a blank. */
int expected_cookie(const std::string &header, const std::string &name, size_t size,
                    std::string *out) {
  if (name.empty()) return -1;
  for (size_t p = header.find(name); p != std::string::npos;
       p = header.find(name, p + name.size())) {
    if (p + name.size() >= header.size() || header[p + name.size()] != '=') continue;
    if (p > 0 && header[p - 1] != ';' && header[p - 1] != ' ' && header[p - 1] != '\t') continue;
    size_t start = p + name.size() + 1;
    size_t blank = header.find(' ', start);
    std::string value =
        header.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (!value.empty() && value.back() == ';') value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.size() >= size) return -1;
    *out = value;
    return (int)value.size() + 1;
  }
  return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  if (context == nullptr) context = fuzz_new_context(nullptr, nullptr);
  size_t dst_size = data[0] % 40;
  const char *rest = (const char *)data + 1;
  size_t rest_size = size - 1;
  const char *zero = (const char *)memchr(rest, 0, rest_size);
  if (zero == nullptr) return 0;
  std::string name(rest, (size_t)(zero - rest));
  std::string form(zero + 1, rest_size - name.size() - 1);

  /* The destination lies on the heap at its exact size, so ASan sees any overrun. */
  std::vector<char> dst(dst_size > 0 ? dst_size : 1);
  char *out = dst_size > 0 ? dst.data() : nullptr;

  std::string want;
  int expected = expected_var(form, name, dst_size, &want);
  int got = mg_get_var(form.data(), form.size(), name.c_str(), out, dst_size);
  if (got != expected || (got >= 0 && memcmp(out, want.data(), want.size() + 1) != 0)) {
    fprintf(stderr, "mg_get_var gave %d, expected %d\n", got, expected);
    abort();
  }

  std::string header = form.c_str();
  mg_connection *conn = fuzz_new_connection(context, 0, nullptr, 0, 1);
  char cookie[] = "Cookie";
  conn->request->header_count = 1;
  conn->request->headers[0].name = cookie;
  conn->request->headers[0].value = &header[0];
  want.clear();
  expected = expected_cookie(header, name, dst_size, &want);
  got = mg_get_cookie(conn, name.c_str(), out, dst_size);
  if (got != expected || (got > 0 && memcmp(out, want.data(), want.size() + 1) != 0)) {
    fprintf(stderr, "mg_get_cookie gave %d, expected %d\n", got, expected);
    abort();
  }
  fuzz_free_connection(conn);
  return 0;
}
