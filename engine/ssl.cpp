/*
 * ssl.cpp: SSL through OpenSSL loaded at run time.
 * Placeholder until SSL is built: a start with ssl_certificate fails, so no
 * "s" port can be configured.
 */
#include "internal.h"

int set_ssl_option(struct mg_context *ctx) {
  if (ctx->option_values[SSL_CERTIFICATE] == nullptr) return 1;
  log_context_error(ctx, "%s: SSL support is not available", "set_ssl_option");
  return 0;
}

int attach_ssl(struct mg_connection *, enum ssl_handshake) { return 0; }

void release_ssl_context(struct mg_context *) {}
