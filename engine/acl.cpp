/*
 * acl.cpp: the access-control list, a comma-separated list of
 * "[+|-]x.x.x.x[/x]" entries; the last entry that matches the client's
 * address decides, and without a match the client is refused.
 */
#include <arpa/inet.h>
#include <stdint.h>

#include "internal.h"

/*
 * entry = flag a "." b "." c "." d [ "/" mask ]
 * flag  = "+" | "-"        (the entry's first character, nothing skipped)
 * a..d  = 0..255, mask = 0..32 (32 when absent); blanks before numbers skipped
 */
int check_acl(struct mg_context *ctx, const struct socket_address *client, const char *list) {
  uint32_t remote_ip = ntohl(client->sin.sin_addr.s_addr);
  char decision = '-';
  const char *entry = list;
  while (*entry != '\0') {
    const char *end = entry;
    while (*end != '\0' && *end != ',') end++;
    if (end == entry) { /* an empty entry counts as absent */
      entry = *end ? end + 1 : end;
      continue;
    }
    char flag = *entry;
    const char *p = entry + 1;
    long long part[4];
    int items = 1;
    for (int i = 0; i < 4; i++) {
      if (i > 0 && (p >= end || *p++ != '.')) break;
      if (!scan_decimal(&p, end, &part[i])) break;
      items++;
    }
    if (items < 5) {
      log_context_error(ctx, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
      return -1;
    }
    if (flag != '+' && flag != '-') {
      log_context_error(ctx, "%s: flag must be + or -: [%s]", "check_acl", entry);
      return -1;
    }
    uint32_t address = 0;
    for (long long n : part) {
      if (n < 0 || n > 255) {
        log_context_error(ctx, "%s: bad ip address: [%s]", "check_acl", entry);
        return -1;
      }
      address = (address << 8) | (uint32_t)n;
    }
    long long mask = 32;
    const char *q = p + 1;
    if (p < end && *p == '/' && scan_decimal(&q, end, &mask) && (mask < 0 || mask > 32)) {
      log_context_error(ctx, "%s: bad subnet mask: %d [%s]", "check_acl", (int)mask, entry);
      return -1;
    }
    uint32_t bits = mask == 0 ? 0 : 0xffffffffu << (32 - mask);
    if (address == (remote_ip & bits)) decision = flag;
    entry = *end ? end + 1 : end;
  }
  return decision == '+';
}
