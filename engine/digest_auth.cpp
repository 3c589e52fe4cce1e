/*
 * digest_auth.cpp: digest authentication and passwords files.
 * Placeholder until digest authentication is built: every request passes the
 * authorisation check, and PUT/DELETE are never authorised.
 */
#include <string.h>
#include <time.h>

#include "internal.h"

int check_authorization(struct mg_connection *, const char *) { return 1; }

void send_auth_challenge(struct mg_connection *conn) {
  conn->request.status_code = 401;
  conn->must_close = 1; /* the challenge has no length */
  mg_printf(conn,
            "HTTP/1.1 401 Unauthorized\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"\r\n\r\n",
            conn->context->option_values[AUTHENTICATION_DOMAIN],
            (unsigned long)(uint32_t)time(nullptr));
}

int check_put_delete_authorization(struct mg_connection *) { return 0; }

void mg_md5(char buf[33], ...) { buf[0] = '\0'; }

int mg_modify_passwords_file(struct mg_context *, const char *, const char *, const char *) {
  return 0;
}
