/*
 * dir_listing.cpp: HTML listings of directories without an index file.
 * Placeholder until listings are built: the request is refused.
 */
#include "internal.h"

void list_directory(struct mg_connection *conn, const char *) {
  send_error_reply(conn, 403, "Directory Listing Denied", "Directory listing denied");
}
