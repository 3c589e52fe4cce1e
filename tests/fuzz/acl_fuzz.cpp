/*
 * acl_fuzz.cpp: the access-control list, checked against a reading of each
 * entry with the C library's formatted scanning ("%c%d.%d.%d.%d", then
 * "/%d"), which the list syntax is defined by. Input: four bytes of client
 * address, then the list.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_engine.h"

namespace {

/* 1 allowed, 0 refused, -1 syntax error, or 2 when a number is too long for
 * scanf and the parser to agree on its value. */
int expected_decision(const std::string &list, uint32_t ip) {
  char decision = '-';
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(start, comma - start);
    start = comma + 1;
    if (entry.empty()) continue;
    size_t run = 0;
    for (char ch : entry) {
      run = ch >= '0' && ch <= '9' ? run + 1 : 0;
      if (run > 9) return 2;
    }
    char flag;
    int a, b, c, d, used = 0;
    if (sscanf(entry.c_str(), "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &used) != 5) return -1;
    if (flag != '+' && flag != '-') return -1;
    for (int n : {a, b, c, d})
      if (n < 0 || n > 255) return -1;
    int mask = 32;
    if (sscanf(entry.c_str() + used, "/%d", &mask) == 1 && (mask < 0 || mask > 32)) return -1;
    if (entry[(size_t)used] != '/') mask = 32;
    uint32_t address = ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
    uint32_t bits = mask == 0 ? 0 : 0xffffffffu << (32 - mask);
    if (address == (ip & bits)) decision = flag;
  }
  return decision == '+';
}

mg_context *context;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  if (context == nullptr) context = fuzz_new_context(nullptr, nullptr);
  uint32_t ip =
      (uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
  std::string list((const char *)data + 4, size - 4);
  list = list.c_str();
  socket_address client = {};
  client.length = sizeof client.sin;
  client.sin.sin_family = AF_INET;
  client.sin.sin_addr.s_addr = htonl(ip);
  int got = check_acl(context, &client, list.c_str());
  int want = expected_decision(list, ip);
  if (got < -1 || got > 1 || (want != 2 && got != want)) {
    fprintf(stderr, "check_acl gave %d, expected %d\n", got, want);
    abort();
  }
  return 0;
}
