/*
 * ssi.cpp: server-side include pages.
 * Placeholder until server-side includes are built.
 */
#include "internal.h"

void serve_ssi_page(struct mg_connection *conn, const char *) {
  send_error_reply(conn, 501, "Not Implemented", "Server-side includes are not available");
}
