/*
 * dispatch.cpp: the built-in request handler. Prepares the URI, maps it
 * below the document root or an alias, checks authorisation, offers the
 * request to the callback, and otherwise serves it from the file system.
 */
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "internal.h"

/* What a target is, for the methods it takes. */
enum target_kind { STATIC_TARGET, CGI_TARGET, WHOLE_SERVER };

static int root_for_uri(const struct mg_context *ctx, const char *uri, const char **root,
                        size_t *root_length);
static int map_uri(struct mg_connection *conn, const char *uri, char *path);
static void send_directory_redirect(struct mg_connection *conn);
static int is_separator(char c);
static int is_method(const struct mg_connection *conn, const char *method);
static void send_allowed_methods(struct mg_connection *conn, int status, enum target_kind kind);
static void serve_found(struct mg_connection *conn, char *path, struct file_info *info);

static int is_separator(char c) { return c == '/' || c == '\\'; }

static int is_method(const struct mg_connection *conn, const char *method) {
  return strcmp(conn->request->request_method, method) == 0;
}

/*
 * In place: cut the fragment (which clients keep to themselves, yet some
 * send) and the query, percent-decode, then remove the dot segments (RFC
 * 3986, 5.2.4) with slash and backslash both separators: "." goes, ".."
 * takes the segment before it along, and separator runs collapse. A ".."
 * with no segment before it would climb above the root: such a target is
 * refused, as is one that decodes to a control byte (a zero byte would cut
 * the name short, "/a.txt%00.html" serving "/a.txt", and no file served
 * has the others in its name).
 */
int prepare_uri(struct mg_request_info *ri) {
  char *uri = ri->uri;
  uri[strcspn(uri, "#")] = '\0';
  char *query = strchr(uri, '?');
  ri->query_string = nullptr;
  if (query != nullptr) {
    *query = '\0';
    ri->query_string = query + 1;
  }

  /* In place: the decoder never writes past what it has read. */
  size_t length = strlen(uri);
  int decoded = percent_decode(uri, length, uri, length + 1, 0);
  for (int i = 0; i < decoded; i++) {
    unsigned char c = (unsigned char)uri[i];
    if (c < 0x20 || c == 0x7f) return 0;
  }

  /* The written part [uri, w) never grows past the read one. */
  char *w = uri;
  for (const char *r = uri; *r != '\0';) {
    size_t n = strcspn(r, "/\\");
    if (n == 0) {
      if (w == uri || !is_separator(w[-1])) *w++ = *r;
      r++;
    } else if (n == 1 && r[0] == '.') {
      r++;
    } else if (n == 2 && r[0] == '.' && r[1] == '.') {
      char *end = w > uri && is_separator(w[-1]) ? w - 1 : w;
      if (end == uri) return 0;
      while (end > uri && !is_separator(end[-1])) end--;
      w = end;
      r += 2;
    } else {
      memmove(w, r, n);
      w += n;
      r += n;
    }
  }
  *w = '\0';
  return 1;
}

/*
 * document_root = root *("," uri_prefix "=" directory). An alias applies
 * when its prefix ends at a separator of the URI (or the URI's end), so
 * "/img" never stands for "/imgx" and no alias reaches a sibling directory.
 * Entries without "=" or with an empty prefix are skipped.
 */
int resolve_root(const struct mg_connection *conn, const char **root, size_t *root_length) {
  return root_for_uri(conn->context, conn->request->uri, root, root_length);
}

static int root_for_uri(const struct mg_context *ctx, const char *uri, const char **root,
                        size_t *root_length) {
  const char *list = ctx->option_values[DOCUMENT_ROOT];
  *root = list ? list : "";
  *root_length = list ? strcspn(list, ",") : 0;
  if (list == nullptr || list[*root_length] == '\0') return 0;
  struct list_entry e;
  for (const char *p = list + *root_length + 1; (p = next_list_entry(p, &e)) != nullptr;) {
    if (e.value == nullptr || e.key_length == 0 || strncmp(uri, e.key, e.key_length) != 0) continue;
    char after = uri[e.key_length];
    if (after == '\0' || is_separator(after) || is_separator(e.key[e.key_length - 1])) {
      *root = e.value;
      *root_length = e.value_length;
      return (int)e.key_length;
    }
  }
  return 0;
}

/* Root (or alias directory) and the rest of the URI, separators collapsed.
 * A separator always stands between the two: without it the rest of "*" or
 * of an alias whose prefix ends in "/" would run on into the directory's
 * name and reach a sibling ("/srv/www" and "*" make "/srv/www*"). Gives
 * false when the path did not fit and was cut. */
static int map_uri(struct mg_connection *conn, const char *uri, char *path) {
  const char *root;
  size_t root_length;
  int offset = root_for_uri(conn->context, uri, &root, &root_length);
  const char *rest = uri + offset;
  /* The rest always begins a name inside the root: the target "*", or what
   * follows an alias prefix that ends in a separator, gets a separator of
   * its own instead of lengthening the root's last name ("/www*"). */
  const char *joint = root_length > 0 && !is_separator(root[root_length - 1]) && rest[0] != '\0' &&
                              !is_separator(rest[0])
                          ? "/"
                          : "";
  size_t joint_length = strlen(joint), rest_length = strlen(rest);
  int fits = root_length + joint_length + rest_length < PATH_SIZE;
  if (fits) {
    memcpy(path, root, root_length);
    memcpy(path + root_length, joint, joint_length);
    memcpy(path + root_length + joint_length, rest, rest_length + 1);
  } else {
    format_text(conn, path, PATH_SIZE, "%.*s%s%s", (int)root_length, root, joint, rest);
  }
  char *w = path;
  for (const char *r = path; *r != '\0';) {
    char c = *r++;
    *w++ = is_separator(c) ? '/' : c;
    if (is_separator(c) && w - path > 1) {
      while (is_separator(*r)) r++;
    }
  }
  *w = '\0';
  return fits;
}

int map_virtual_path(struct mg_connection *conn, const char *uri, char *path) {
  char prepared[PATH_SIZE];
  int n = snprintf(prepared, sizeof prepared, "%s%s", uri[0] == '/' ? "" : "/", uri);
  if (n >= (int)sizeof prepared) return 0;
  struct mg_request_info target;
  memset(&target, 0, sizeof target);
  target.uri = prepared;
  return prepare_uri(&target) && map_uri(conn, target.uri, path);
}

int map_path(struct mg_connection *conn, char *path) {
  return map_uri(conn, conn->request->uri, path);
}

int request_path_stat(struct mg_connection *conn, const char *path, struct file_info *info) {
  if (conn->path_stat_taken == 0) {
    conn->path_stat_taken = stat_cached(conn, path, &conn->path_info) == 0 ? 1 : -1;
    conn->path_errno = errno;
  }
  *info = conn->path_info;
  errno = conn->path_errno;
  return conn->path_stat_taken > 0 ? 0 : -1;
}

int suffix_list_match(const char *path, const char *list) {
  size_t path_length = strlen(path);
  struct list_entry e;
  for (const char *p = list; (p = next_list_entry(p, &e)) != nullptr;) {
    if (e.length < path_length && strncasecmp(path + path_length - e.length, e.text, e.length) == 0)
      return 1;
  }
  return 0;
}

static int find_index_file(struct mg_connection *conn, char *path, struct file_info *info) {
  size_t n = strlen(path);
  while (n > 0 && is_separator(path[n - 1])) n--;
  path[n] = '/';
  struct list_entry e;
  for (const char *p = conn->context->option_values[INDEX_FILES];
       (p = next_list_entry(p, &e)) != nullptr;) {
    if (n + 1 + e.length + 1 > PATH_SIZE) continue;
    memcpy(path + n + 1, e.text, e.length);
    path[n + 1 + e.length] = '\0';
    struct file_info found;
    if (fs_stat(path, &found) == 0) {
      *info = found;
      return 1;
    }
  }
  path[n] = '\0';
  return 0;
}

/* The Location carries the decoded URI encoded again, so that no byte of it
 * can end the header line or change what the client asks for next, and with
 * single slashes, so that it never reads as "//host" (another server). */
static void send_directory_redirect(struct mg_connection *conn) {
  static const char hex[] = "0123456789ABCDEF";
  char location[3 * PATH_SIZE];
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)conn->request->uri;
       *p != '\0' && n + 4 < sizeof location; p++) {
    if (is_separator((char)*p)) {
      if (n == 0 || location[n - 1] != '/') location[n++] = '/';
    } else if (*p <= 0x20 || *p >= 0x7f || *p == '%' || *p == '?' || *p == '#') {
      location[n++] = '%';
      location[n++] = hex[*p >> 4];
      location[n++] = hex[*p & 15];
    } else {
      location[n++] = (char)*p;
    }
  }
  location[n] = '\0';
  /* No body: the length says so, and the connection stays. */
  struct reply_head head;
  reply_start(&head, conn, 301, "Moved Permanently");
  reply_header(&head, "Location: %s/", location);
  reply_length(&head, 0);
  reply_send(&head, nullptr);
}

/*
 * Allow = the methods a target takes: files, include pages and listings
 * GET and HEAD, CGI programs GET and POST (a CGI program's reply to HEAD
 * would run it for a body that is dropped), "*" all of these; each
 * OPTIONS, and PUT and DELETE where a passwords file sets uploads up.
 * Methods that the callback takes are its own to announce.
 */
static void send_allowed_methods(struct mg_connection *conn, int status, enum target_kind kind) {
  static const char *const methods[] = {"GET, HEAD, OPTIONS", "GET, POST, OPTIONS",
                                        "GET, HEAD, POST, OPTIONS"};
  const char *uploads =
      conn->context->option_values[PUT_DELETE_PASSWORDS_FILE] != nullptr ? ", PUT, DELETE" : "";
  char allow[64];
  snprintf(allow, sizeof allow, "Allow: %s%s", methods[kind], uploads);
  if (status == 200) {
    struct reply_head head;
    reply_start(&head, conn, 200, "OK");
    reply_header(&head, "%s", allow);
    reply_length(&head, 0);
    reply_send(&head, nullptr);
  } else {
    send_status_reply_with(conn, 405, "Method Not Allowed", allow, "Method %s is not allowed here",
                           conn->request->request_method);
  }
}

/* An existing file or directory (its path and information), whose URI
 * ends in a separator when it is a directory. */
static void serve_found(struct mg_connection *conn, char *path, struct file_info *info) {
  struct mg_context *ctx = conn->context;
  int listing = info->is_directory && !find_index_file(conn, path, info);
  if (listing && !option_is_yes(ctx, ENABLE_DIRECTORY_LISTING)) {
    send_status_reply(conn, 403, "Directory Listing Denied", "Directory listing denied");
    return;
  }
  int cgi = !listing && suffix_list_match(path, ctx->option_values[CGI_EXTENSIONS]);
  enum target_kind kind = cgi ? CGI_TARGET : STATIC_TARGET;
  if (is_method(conn, "OPTIONS")) {
    send_allowed_methods(conn, 200, kind);
  } else if (!is_method(conn, "GET") && !is_method(conn, cgi ? "POST" : "HEAD")) {
    send_allowed_methods(conn, 405, kind);
  } else if (listing) {
    list_directory(conn, path);
  } else if (cgi) {
    run_cgi(conn, path);
  } else if (suffix_list_match(path, ctx->option_values[SSI_EXTENSIONS])) {
    serve_ssi_page(conn, path);
  } else if (refuse_if_changed(conn, info)) {
    /* the file is not the one the client has */
  } else if (check_not_modified(conn, info)) {
    send_not_modified(conn, info);
  } else {
    serve_static_file(conn, path, info);
  }
}

/* What the head alone decides, before a byte of the body is read: the
 * target, the protected paths, and for a PUT or DELETE where a passwords
 * file guards them its credentials, or where no callback could take them
 * the refusal. A PUT's long body goes straight into its target's
 * directory. */
int dispatch_head(struct mg_connection *conn) {
  struct mg_context *ctx = conn->context;
  struct mg_request_info *ri = conn->request;
  char path[PATH_SIZE];
  if (!prepare_uri(ri)) {
    log_engine_error(conn, "prepare_uri: a target that names no file [%s]", ri->uri);
    conn->must_close = 1;
    send_status_reply(conn, 400, "Bad Request", "%s", "Bad request target");
    return 0;
  }
  int path_fits = map_path(conn, path);
  if (!check_authorization(conn, path)) {
    send_auth_challenge(conn);
    return 0;
  }
  if (!is_method(conn, "PUT") && !is_method(conn, "DELETE")) return 1;
  /* The refusals that dispatch_request puts before the credentials stay
   * its own. */
  const char *root = ctx->option_values[DOCUMENT_ROOT];
  int reaches_file = path_fits && root != nullptr && root[0] != '\0' && root[0] != ',' &&
                     strstr(path, ".htpasswd") == nullptr && !is_put_temp_name(path);
  if (ctx->option_values[PUT_DELETE_PASSWORDS_FILE] != nullptr) {
    if (!reaches_file) return 1;
    if (!check_put_delete_authorization(conn)) {
      send_auth_challenge(conn);
      return 0;
    }
    conn->put_checked = 1;
  } else if (ctx->callback == nullptr) {
    int cgi = suffix_list_match(path, ctx->option_values[CGI_EXTENSIONS]);
    send_allowed_methods(conn, 405, cgi ? CGI_TARGET : STATIC_TARGET);
    return 0;
  }
  if (is_method(conn, "PUT") && mg_get_header(conn, "Content-Range") == nullptr)
    prepare_put_body(conn, path);
  return 1;
}

void dispatch_request(struct mg_connection *conn) {
  struct mg_context *ctx = conn->context;
  struct mg_request_info *ri = conn->request;
  char path[PATH_SIZE];
  struct file_info info;

  int path_fits = map_path(conn, path);
  const char *root = ctx->option_values[DOCUMENT_ROOT];
  int have_root = root != nullptr && root[0] != '\0' && root[0] != ',';

  /* Only the engine's own methods reach the file system; TRACE would echo
   * the request's credentials, and CONNECT belongs to proxy ports. */
  int known = is_method(conn, "GET") || is_method(conn, "HEAD") || is_method(conn, "POST") ||
              is_method(conn, "PUT") || is_method(conn, "DELETE") || is_method(conn, "OPTIONS");
  int refused = is_method(conn, "TRACE") || is_method(conn, "CONNECT");
  int upload = is_method(conn, "PUT") || is_method(conn, "DELETE");
  enum target_kind kind =
      suffix_list_match(path, ctx->option_values[CGI_EXTENSIONS]) ? CGI_TARGET : STATIC_TARGET;

  if (invoke_callback(conn, EVENT_NEW_REQUEST) != nullptr || conn->websocket != nullptr) {
    /* the callback answered (accepting a WebSocket answers too) */
  } else if (!known && !refused) {
    send_status_reply(conn, 501, "Not Implemented", "Method %s is not implemented",
                      ri->request_method);
  } else if (strcmp(ri->uri, "*") == 0) {
    send_allowed_methods(conn, 200, WHOLE_SERVER); /* only OPTIONS gets here with "*" */
  } else if (refused || (upload && ctx->option_values[PUT_DELETE_PASSWORDS_FILE] == nullptr)) {
    send_allowed_methods(conn, 405, kind);
  } else if (strstr(path, ".htpasswd") != nullptr) {
    send_status_reply(conn, 403, "Forbidden", "Access Forbidden");
  } else if (!have_root) {
    send_status_reply(conn, 404, "Not Found", "Not Found");
  } else if (!path_fits) {
    /* A cut path would name some other file. */
    send_status_reply(conn, 414, "URI Too Long", "%s", "The path is too long to map");
  } else if (is_put_temp_name(path)) {
    /* An upload's temporary file is not one to serve: it is missing. */
    send_status_reply(conn, 404, "Not Found", "File not found");
  } else if (upload && !conn->put_checked && !check_put_delete_authorization(conn)) {
    send_auth_challenge(conn);
  } else if (is_method(conn, "PUT")) {
    store_put_body(conn, path);
    file_cache_forget(ctx, path);
  } else if (is_method(conn, "DELETE")) {
    if (fs_stat(path, &info) == 0 && refuse_if_changed(conn, &info)) {
      /* the file is not the one the client means to remove */
    } else if (fs_remove(path) == 0) {
      file_cache_forget(ctx, path);
      send_status_reply(conn, 200, "OK", "%s", "");
    } else if (errno == ENOENT || errno == ENOTDIR) {
      send_status_reply(conn, 404, "Not Found", "File not found");
    } else {
      send_system_error(conn, 500, "Internal Server Error", "remove", path);
    }
  } else if (request_path_stat(conn, path, &info) != 0) {
    send_status_reply(conn, 404, "Not Found", "File not found");
  } else if (info.is_directory && !is_separator(ri->uri[strlen(ri->uri) - 1])) {
    send_directory_redirect(conn);
  } else {
    serve_found(conn, path, &info);
  }
}
