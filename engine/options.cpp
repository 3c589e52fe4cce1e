/*
 * options.cpp: the option table, option lookup and the comma-separated
 * option lists.
 */
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

/* (short name, name, default) per row, in option_id order, then a null row.
 * zoserve -h and the generated option pages list the rows as they are; the
 * text those pages show for a row is in doc/engine_options.txt. */
/* clang-format off */
static const char *option_table[] = {
    "C", "cgi_extensions", ".cgi,.pl,.php",
    "E", "cgi_environment", nullptr,
    "G", "put_delete_passwords_file", nullptr,
    "I", "cgi_interpreter", nullptr,
    "P", "protect_uri", nullptr,
    "R", "authentication_domain", "localdomain.local",
    "S", "ssi_extensions", ".shtml,.shtm",
    "a", "access_log_file", nullptr,
    "c", "ssl_chain_file", nullptr,
    "d", "enable_directory_listing", "yes",
    "e", "error_log_file", nullptr,
    "g", "global_passwords_file", nullptr,
    "i", "index_files", "index.html,index.htm,index.cgi",
    "k", "enable_keep_alive", "no",
    "l", "access_control_list", nullptr,
    "M", "max_request_size", "16384",
    "m", "extra_mime_types", nullptr,
    "p", "listening_ports", "8080",
    "r", "document_root", ".",
    "s", "ssl_certificate", nullptr,
    "t", "num_threads", "10",
    "u", "run_as_user", nullptr,
    "T", "request_timeout_ms", "30000",
    "K", "keep_alive_timeout_ms", "10000",
    "O", "io_timeout_ms", "30000",
    "N", "max_connections", "10000",
    "b", "body_buffer_size", "16384",
    "B", "body_temp_dir", nullptr,
    "z", "max_body_size", "0",
    "W", "max_websocket_message_size", "16777216",
    "w", "websocket_queue_size", "16777216",
    nullptr, nullptr, nullptr,
};
/* clang-format on */

static_assert(sizeof(option_table) / sizeof(option_table[0]) == 3 * (OPTION_COUNT + 1),
              "one row per option and a closing row");

// Accepts the short or the long name and gives the row number, which is also the option_id: "r"
// and "document_root" both give 18. Case matters, since "P" and "p" are different options. An
// unknown name gives -1.
int option_index(const char *name) {
  for (int i = 0; i < OPTION_COUNT; i++) {
    if (strcmp(option_table[3 * i], name) == 0 || strcmp(option_table[3 * i + 1], name) == 0)
      return i;
  }
  return -1;
}

// id is not checked and must be a valid option_id. Null means the option has no default.
const char *option_default(int id) { return option_table[3 * id + 2]; }

// Fills entry and returns where the next call must start, or null when no entry is left. The
// fields point into list and are not null-terminated, so use the lengths and keep list alive.
// "a=1,,b" gives key "a" with value "1", then "b" with a null value; the empty entry is skipped.
const char *next_list_entry(const char *list, struct list_entry *entry) {
  if (list == nullptr) return nullptr;
  while (*list == ',') list++;
  if (*list == '\0') return nullptr;
  const char *end = strchr(list, ',');
  if (end == nullptr) end = list + strlen(list);
  entry->text = list;
  entry->length = (size_t)(end - list);
  // The search stops at the entry's end, so a "=" in a later entry is not taken. The first one
  // splits: "a=b=c" has the value "b=c".
  const char *eq = (const char *)memchr(list, '=', entry->length);
  entry->key = list;
  entry->key_length = eq ? (size_t)(eq - list) : entry->length;
  entry->value = eq ? eq + 1 : nullptr;
  entry->value_length = eq ? (size_t)(end - eq - 1) : 0;
  return *end == ',' ? end + 1 : end;
}

// Reads blanks, an optional sign and digits, and leaves cursor at the first character after them.
// On failure it returns 0 with cursor and value untouched.
int scan_decimal(const char **cursor, const char *end, long long *value) {
  const char *p = *cursor;
  while (p < end && isspace((unsigned char)*p)) p++;
  int negative = 0;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end || !isdigit((unsigned char)*p)) return 0;
  long long n = 0;
  while (p < end && isdigit((unsigned char)*p)) {
    // Further digits are skipped but still consumed, so n stays below 10^12 and cannot overflow:
    // "1234567890123" gives 123456789012.
    if (n < 100000000000LL) n = n * 10 + (*p - '0');
    p++;
  }
  *value = negative ? -n : n;
  *cursor = p;
  return 1;
}

int option_is_yes(const struct mg_context *ctx, int id) {
  const char *value = ctx->option_values[id];
  if (value == nullptr) return 0;
  return id == ENABLE_KEEP_ALIVE ? strcmp(value, "yes") == 0 : strcasecmp(value, "yes") == 0;
}

// An unset or non-numeric value gives low, not the table's default. Text after the digits is
// ignored, so "30s" reads as 30.
int option_number(const struct mg_context *ctx, int id, int low, int high) {
  const char *value = ctx->option_values[id];
  long long n;
  if (value == nullptr || !scan_decimal(&value, value + strlen(value), &n)) return low;
  // The range check comes before the cast, so a number too large for int becomes high instead of
  // being cut.
  return n < low ? low : n > high ? high : (int)n;
}

// Hands out the table itself. Walk it three pointers at a time and stop at a null short name; a
// null default does not end it.
const char **mg_get_valid_option_names(void) { return option_table; }

// Null means an unknown name; a known option without a value gives "".
const char *mg_get_option(const struct mg_context *ctx, const char *name) {
  int i = option_index(name);
  if (i == -1) return nullptr;
  return ctx->option_values[i] ? ctx->option_values[i] : "";
}

const char *mg_version(void) { return "3.0"; }
