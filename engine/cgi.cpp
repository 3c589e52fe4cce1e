/*
 * cgi.cpp: running CGI programs.
 * Placeholder until CGI is built.
 */
#include "internal.h"

void run_cgi(struct mg_connection *conn, const char *) {
  send_error_reply(conn, 501, "Not Implemented", "CGI is not available");
}
