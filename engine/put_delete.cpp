/*
 * put_delete.cpp: storing PUT bodies into files.
 * Placeholder until PUT is built.
 */
#include "internal.h"

void store_put_body(struct mg_connection *conn, const char *) {
  send_error_reply(conn, 501, "Not Implemented", "Method %s is not implemented",
                   conn->request.request_method);
}
