/*
 * uri_path_fuzz.cpp: URI preparation and path mapping. Whatever the target,
 * the prepared URI has no ".." segment and the mapped path stays inside the
 * root or the alias directory that resolve_root chose. The first input byte
 * picks a document_root; the rest is the request target.
 */
#include <stdlib.h>

#include <string>

#include "fuzz_engine.h"

static const char *const kRoots[] = {
    "/srv/www",
    "/srv/www/",
    "/srv/www,/img=/srv/pics",
    "/srv/www,/img/=/srv/pics",
    "/srv/www,/img=/srv/pics/,/a\\b=/srv/ab",
    "C:\\www,/x=D:\\x\\",
    "\\\\host\\share,/u=//host/u",
    ".",
    "/srv/www,/=/srv/other",
};
enum { ROOT_COUNT = sizeof kRoots / sizeof kRoots[0] };

static mg_context *contexts[ROOT_COUNT];

/* Separators as map_path leaves them: "/", runs collapsed after the first. */
static std::string normalised(const std::string &path) {
  std::string out;
  for (char c : path) {
    bool sep = c == '/' || c == '\\';
    if (sep && out.size() > 1 && out.back() == '/') continue;
    out += sep ? '/' : c;
  }
  return out;
}

static bool has_dot_pair_segment(const char *text) {
  const char *segment = text;
  for (const char *p = text;; p++) {
    if (*p == '\0' || *p == '/' || *p == '\\') {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
      if (*p == '\0') return false;
      segment = p + 1;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  int which = data[0] % ROOT_COUNT;
  if (contexts[which] == nullptr) {
    const char *options[] = {"document_root", kRoots[which], nullptr};
    contexts[which] = fuzz_new_context(options, nullptr);
  }
  /* The request loop lets only targets that begin with "/" (or "*") through. */
  std::string target((const char *)data + 1, size - 1);
  if (target != "*" && (target.empty() || target[0] != '/')) target.insert(0, "/");

  mg_connection *conn = fuzz_new_connection(contexts[which], 0, nullptr, 0, 1);
  std::string uri = target;
  conn->request->uri = &uri[0];
  if (!prepare_uri(conn->request)) {
    fuzz_free_connection(conn);
    return 0;
  }
  if (has_dot_pair_segment(conn->request->uri)) abort();

  const char *base;
  size_t base_length;
  resolve_root(conn, &base, &base_length);
  std::string expected = normalised(std::string(base, base_length));
  char path[PATH_SIZE];
  if (map_path(conn, path)) {
    std::string mapped = path;
    if (mapped.compare(0, expected.size(), expected) != 0) abort();
    /* The rest must begin a new segment of that directory. */
    if (mapped.size() > expected.size() && expected.back() != '/' && mapped[expected.size()] != '/')
      abort();
    if (has_dot_pair_segment(path + expected.size())) abort();
  }
  fuzz_free_connection(conn);
  return 0;
}
