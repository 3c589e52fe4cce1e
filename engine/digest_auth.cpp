/*
 * Digest access authentication (MD5, qop "auth"): which passwords file guards
 * a request, the challenge, the "Authorization" header parser and the
 * response check. Passwords files are read anew for every check, so edits
 * take effect at once.
 */
#include "internal.h"

#include <ctype.h>
#include <stddef.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A nonce is the server's clock when it sent the challenge; a response that
 * carries an older one is refused so that a captured header cannot be
 * replayed for long. */
static const unsigned long kNonceLifetime = 3600;
static const char kPasswordsFileName[] = ".htpasswd";

static int parse_digest_header(struct mg_connection *conn, char *buf, size_t size,
                               digest_credentials *cred);
static int check_digest_response(const char *method, const char *ha1, const char *uri,
                                 const char *nonce, const char *nc, const char *cnonce,
                                 const char *qop, const char *response);
static int nonce_is_fresh(const char *nonce, unsigned long now);
static int uri_names_request(const struct mg_connection *conn, const char *uri);
static int verify_and_close(struct mg_connection *conn, FILE *fp);
static FILE *open_passwords_file(struct mg_connection *conn, const char *path);

void send_auth_challenge(struct mg_connection *conn) {
  /* The challenge names no length: the connection ends with it. */
  struct reply_head head;
  reply_start(&head, conn, 401, "Unauthorized");
  reply_header(&head, "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"",
               conn->context->option_values[AUTHENTICATION_DOMAIN],
               (unsigned long)(uint32_t)time(nullptr));
  reply_send(&head, nullptr);
}

/* params  = param *( [","] param )
 * param   = name "=" ( quoted | token )
 * quoted  = <"> *( "\" <"> | any but <"> ) <">
 * token   = up to the next "," or blank
 * Splits text in place; fields of cred point into it. */
int parse_digest_params(char *text, struct digest_credentials *cred) {
  memset(cred, 0, sizeof(*cred));
  char *s = text;
  for (;;) {
    while (isspace((unsigned char)*s)) s++;
    char *name = s;
    while (*s != '\0' && *s != '=') s++;
    if (s == name) break;
    if (*s == '=') *s++ = '\0';
    while (*s == ' ') *s++ = '\0';
    char *value;
    if (*s == '"') {
      value = ++s;
      char *w = s;
      while (*s != '\0' && *s != '"') {
        if (*s == '\\' && s[1] == '"') s++; /* an escaped quote is part of the value */
        *w++ = *s++;
      }
      if (*s == '"') s++;
      /* The closing quote and the blanks after it become zeros, as do the
       * bytes freed by removed backslashes. */
      while (w < s) *w++ = '\0';
      while (*s == ' ') *s++ = '\0';
      if (*s == ',') s++;
    } else {
      value = s;
      s += strcspn(s, ", ");
      if (*s != '\0') {
        *s++ = '\0';
        while (*s == ' ') *s++ = '\0';
      }
    }
    static const struct {
      const char *name;
      size_t offset;
    } fields[] = {
        {"username", offsetof(digest_credentials, user)},
        {"cnonce", offsetof(digest_credentials, cnonce)},
        {"response", offsetof(digest_credentials, response)},
        {"uri", offsetof(digest_credentials, uri)},
        {"qop", offsetof(digest_credentials, qop)},
        {"nc", offsetof(digest_credentials, nc)},
        {"nonce", offsetof(digest_credentials, nonce)},
    };
    for (const auto &f : fields)
      if (strcmp(name, f.name) == 0) *(const char **)((char *)cred + f.offset) = value;
  }
  return cred->user != nullptr;
}

static int parse_digest_header(struct mg_connection *conn, char *buf, size_t size,
                               digest_credentials *cred) {
  const char *auth = mg_get_header(conn, "Authorization");
  if (auth == nullptr || strncasecmp(auth, "Digest ", 7) != 0) return 0;
  snprintf(buf, size, "%s", auth + 7);
  if (!parse_digest_params(buf, cred)) return 0;
  free(conn->request->remote_user);
  conn->request->remote_user = strdup(cred->user);
  return conn->request->remote_user != nullptr;
}

static int check_digest_response(const char *method, const char *ha1, const char *uri,
                                 const char *nonce, const char *nc, const char *cnonce,
                                 const char *qop, const char *response) {
  if (nonce == nullptr || nc == nullptr || cnonce == nullptr || qop == nullptr ||
      response == nullptr || strlen(response) != 32)
    return 0;
  char ha2[33], expected[33];
  mg_md5(ha2, method, ":", uri, (char *)nullptr);
  mg_md5(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, (char *)nullptr);
  return strcasecmp(response, expected) == 0;
}

/* The nonce is a decimal time that is not in the future and at most an hour
 * old; anything else is refused and the client gets a fresh challenge. */
static int nonce_is_fresh(const char *nonce, unsigned long now) {
  if (*nonce == '\0' || strlen(nonce) > 10) return 0;
  unsigned long t = 0;
  for (const char *p = nonce; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    t = t * 10 + (unsigned long)(*p - '0');
  }
  return t <= now && now - t <= kNonceLifetime;
}

/* The digest covers the uri parameter, so it must name the target of this
 * very request; otherwise a response computed for one file opens another. */
static int uri_names_request(const struct mg_connection *conn, const char *uri) {
  if (uri == nullptr) return 0;
  char target[512];
  snprintf(target, sizeof(target), "%s", uri);
  struct mg_request_info ri;
  ri.uri = target;
  return prepare_uri(&ri) && strcmp(target, conn->request->uri) == 0;
}

int verify_against_passwords_file(struct mg_connection *conn, FILE *fp) {
  char buf[512];
  digest_credentials cred;
  if (!parse_digest_header(conn, buf, sizeof(buf), &cred)) return 0;
  if (cred.nonce == nullptr || !nonce_is_fresh(cred.nonce, (uint32_t)time(nullptr)) ||
      !uri_names_request(conn, cred.uri))
    return 0;
  const char *domain = conn->context->option_values[AUTHENTICATION_DOMAIN];
  char line[256], user[256], realm[256], ha1[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (sscanf(line, "%255[^:]:%255[^:]:%255s", user, realm, ha1) != 3) continue;
    if (strcmp(user, cred.user) == 0 && strcmp(realm, domain) == 0)
      return check_digest_response(conn->request->request_method, ha1, cred.uri, cred.nonce,
                                   cred.nc, cred.cnonce, cred.qop, cred.response);
  }
  return 0;
}

/* Takes ownership of fp; a file that could not be opened (null) refuses. */
static int verify_and_close(struct mg_connection *conn, FILE *fp) {
  if (fp == nullptr) return 0;
  int ok = verify_against_passwords_file(conn, fp);
  fclose(fp);
  return ok;
}

static FILE *open_passwords_file(struct mg_connection *conn, const char *path) {
  const char *global = conn->context->option_values[GLOBAL_PASSWORDS_FILE];
  if (global != nullptr) {
    FILE *fp = fs_open(global, "r");
    if (fp == nullptr) log_context_error(conn->context, "fopen(%s): %s", global, strerror(errno));
    return fp;
  }
  char name[PATH_SIZE];
  struct file_info info;
  size_t n = strlen(path);
  if (request_path_stat(conn, path, &info) != 0 || !info.is_directory) {
    /* The directory that holds the file: up to its last separator, looked
     * for from the end back to the second character. */
    n = n > 0 ? n - 1 : 0;
    while (n > 0 && path[n] != '/' && path[n] != '\\') n--;
  }
  if (n > 0 && n + 1 + sizeof kPasswordsFileName <= sizeof name) {
    memcpy(name, path, n);
    name[n] = '/';
    memcpy(name + n + 1, kPasswordsFileName, sizeof kPasswordsFileName);
  } else if (n > 0) {
    format_text(conn, name, sizeof(name), "%.*s/%s", (int)n, path, kPasswordsFileName);
  } else {
    format_text(conn, name, sizeof(name), "%s", kPasswordsFileName);
  }
  /* Most directories have none: a failed stat costs less than a failed
   * fopen, which takes a descriptor slot and a stream for nothing. */
  if (stat_cached(conn, name, &info) != 0) return nullptr;
  return fs_open(name, "r");
}

int check_authorization(struct mg_connection *conn, const char *path) {
  const char *uri = conn->request->uri;
  int protect_entry = 0;
  struct list_entry e;
  for (const char *list = conn->context->option_values[PROTECT_URI];
       (list = next_list_entry(list, &e)) != nullptr;) {
    if (e.key_length == 0 || e.value == nullptr || strncmp(uri, e.key, e.key_length) != 0) continue;
    protect_entry = 1;
    char name[PATH_SIZE];
    format_text(conn, name, sizeof(name), "%.*s", (int)e.value_length, e.value);
    FILE *fp = fs_open(name, "r");
    if (fp != nullptr) return verify_and_close(conn, fp);
    log_engine_error(conn, "%s: cannot open %s: %s", "check_authorization", name, strerror(errno));
    break;
  }
  FILE *fp = open_passwords_file(conn, path);
  if (fp != nullptr) return verify_and_close(conn, fp);
  return !protect_entry && conn->context->option_values[GLOBAL_PASSWORDS_FILE] == nullptr;
}

int check_put_delete_authorization(struct mg_connection *conn) {
  const char *name = conn->context->option_values[PUT_DELETE_PASSWORDS_FILE];
  return name != nullptr && verify_and_close(conn, fs_open(name, "r"));
}
