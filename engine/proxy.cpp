/*
 * proxy.cpp: the forward proxy and outbound connections.
 * Placeholder until the proxy is built: proxy requests get no reply.
 */
#include "internal.h"

void serve_proxy_request(struct mg_connection *conn) {
  log_engine_error(conn, "%s: forward proxy is not available", "serve_proxy_request");
}

struct mg_connection *mg_connect(struct mg_connection *conn, const char *, int, int) {
  log_engine_error(conn, "%s: outbound connections are not available", "mg_connect");
  return nullptr;
}
