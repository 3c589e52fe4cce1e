/*
 * ports_fuzz.cpp: the listening_ports grammar, checked against a reading of
 * each entry with the C library's formatted scanning, which the grammar is
 * defined by. The sockets are real but never bound: bind and listen are
 * replaced in this program, so no port of the machine is taken. The first
 * input byte says whether the context has an SSL server context.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_engine.h"

extern "C" int bind(int, const struct sockaddr *, socklen_t) { return 0; }
extern "C" int listen(int, int) { return 0; }

namespace {

struct expected_port {
  uint32_t address;
  uint16_t port;
  int ssl;
  int proxy;
  bool exact; /* numbers short enough for scanf and the parser to agree on wrapping */
};

bool parse_entry(const std::string &entry, expected_port *out) {
  int a, b, c, d, port, used = 0;
  if (sscanf(entry.c_str(), "%d.%d.%d.%d:%d%n", &a, &b, &c, &d, &port, &used) == 5 && used > 0) {
    out->address = ((uint32_t)a << 24) + ((uint32_t)b << 16) + ((uint32_t)c << 8) + (uint32_t)d;
  } else if (used = 0, sscanf(entry.c_str(), "%d%n", &port, &used) == 1 && used > 0) {
    out->address = 0;
  } else {
    return false;
  }
  char next = entry[(size_t)used];
  out->port = (uint16_t)port;
  out->ssl = next == 's';
  out->proxy = next == 'p';
  size_t run = 0, longest = 0;
  for (char ch : entry) {
    run = ch >= '0' && ch <= '9' ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  out->exact = longest <= 9;
  return next == 's' || next == 'p' || next == '\0';
}

/* The listeners the list should give, in list order, or false for a failed start. */
bool expected_listeners(const std::string &list, bool have_ssl, std::vector<expected_port> *out) {
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(start, comma - start);
    start = comma + 1;
    if (entry.empty()) continue;
    expected_port spec;
    if (!parse_entry(entry, &spec) || (spec.ssl && !have_ssl)) return false;
    out->push_back(spec);
  }
  return true;
}

int lowest_free_fd() {
  int fd = dup(2);
  close(fd);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  bool have_ssl = data[0] & 1;
  std::string list((const char *)data + 1, size - 1);
  list = list.c_str(); /* an option value ends at its first zero byte */
  size_t commas = 0;
  for (char ch : list) commas += ch == ',';
  if (commas > 64) return 0;

  const char *options[] = {"listening_ports", list.c_str(), nullptr};
  mg_context *ctx = fuzz_new_context(options, nullptr);
  int fd_before = lowest_free_fd();
  static int dummy_ssl_context;
  ctx->ssl_context = have_ssl ? &dummy_ssl_context : nullptr;

  std::vector<expected_port> expected;
  bool expect_ok = expected_listeners(list, have_ssl, &expected);
  int ok = set_ports_option(ctx);
  if (ok != (int)expect_ok) abort();

  std::vector<const socket_record *> got;
  for (const socket_record *l = ctx->listeners; l != nullptr; l = l->next)
    got.insert(got.begin(), l);
  if (!ok && !got.empty()) abort();
  if (ok) {
    if (got.size() != expected.size()) abort();
    for (size_t i = 0; i < got.size(); i++) {
      const expected_port &e = expected[i];
      if (got[i]->ssl_port != e.ssl || got[i]->proxy_port != e.proxy) abort();
      if (e.exact && (ntohs(got[i]->local_address.sin.sin_port) != e.port ||
                      ntohl(got[i]->local_address.sin.sin_addr.s_addr) != e.address))
        abort();
    }
  }
  close_listeners(ctx);
  if (lowest_free_fd() != fd_before) abort();
  ctx->ssl_context = nullptr;
  fuzz_free_context(ctx);
  return 0;
}
