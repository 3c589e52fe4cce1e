/*
 * digest_auth_fuzz.cpp: the "Authorization: Digest" header and the check of
 * its response against a passwords file. First input byte: 0 to 127 gives
 * the rest as the whole header value; 128 and above builds a well-formed
 * header from zero-separated pieces (uri, cnonce, nc, a parameter of any
 * name and value), computes the right response, and requires acceptance.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fuzz_engine.h"

namespace {

// Drives the engine's check of a Digest header against a one-line passwords file kept in memory.
// User, realm and password are fixed; their hash and the context are made by the first input that
// passes the size test and then serve every later one. Each input gets its own connection with a
// GET request and a single header, and the connection is freed on every return after that.
const char kUser[] = "alice";
const char kRealm[] = "localdomain.local";
mg_context *context;
char ha1[33];

std::vector<std::string> pieces(const uint8_t *data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      out.emplace_back();
    else
      out.back() += (char)data[i];
  }
  return out;
}

// A quote or backslash inside a quoted value could make the parser read a different string from
// the one hashed.
bool quotable(const std::string &s) { return s.find_first_of("\"\\") == std::string::npos; }

// The stream reads directly from the string's storage, so the string has to outlive it; closing
// before the return keeps that order.
int check(mg_connection *conn) {
  std::string file = std::string(kUser) + ":" + kRealm + ":" + ha1 + "\n";
  FILE *fp = fmemopen(&file[0], file.size(), "r");
  int ok = verify_against_passwords_file(conn, fp);
  fclose(fp);
  return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  if (context == nullptr) {
    context = fuzz_new_context(nullptr, nullptr);
    mg_md5(ha1, kUser, ":", kRealm, ":", "secret", (char *)nullptr);
  }
  mg_connection *conn = fuzz_new_connection(context, 0, nullptr, 0, 1);
  char method[] = "GET";
  char name[] = "Authorization";
  conn->request->request_method = method;
  conn->request->header_count = 1;
  conn->request->headers[0].name = name;

  if (data[0] < 128) {
    std::string header((const char *)data + 1, size - 1);
    header = header.c_str();
    conn->request->headers[0].value = &header[0];
    char uri[] = "/sub/c.txt";
    conn->request->uri = uri;
    check(conn);
    /* The parser on its own: every field points into the working copy. */
    char buf[512];
    snprintf(buf, sizeof buf, "%s", header.c_str());
    digest_credentials cred;
    parse_digest_params(buf, &cred);
    for (const char *f :
         {cred.user, cred.uri, cred.cnonce, cred.response, cred.qop, cred.nc, cred.nonce})
      if (f != nullptr && (f < buf || f + strlen(f) >= buf + sizeof buf)) abort();
  } else {
    std::vector<std::string> p = pieces(data + 1, size - 1);
    p.resize(5);
    const std::string &raw_uri = p[0], &cnonce = p[1], &nc = p[2], &extra_name = p[3],
                      &extra_value = p[4];
    bool plain_name =
        !extra_name.empty() && extra_name.find_first_of("=, \t\r\n\v\f") == std::string::npos;
    if (raw_uri.size() > 200 || cnonce.size() > 60 || nc.size() > 20 || extra_value.size() > 60 ||
        !quotable(raw_uri) || !quotable(cnonce) || !quotable(nc) || !quotable(extra_value) ||
        !plain_name || extra_name.size() > 20 || cnonce.empty() || nc.empty()) {
      fuzz_free_connection(conn);
      return 0;
    }
    bool known = false;
    for (const char *k : {"username", "cnonce", "response", "uri", "qop", "nc", "nonce"})
      known |= extra_name == k;
    char nonce[24];
    snprintf(nonce, sizeof nonce, "%lu", (unsigned long)(uint32_t)time(nullptr));
    char ha2[33], response[33];
    mg_md5(ha2, method, ":", raw_uri.c_str(), (char *)nullptr);
    mg_md5(response, ha1, ":", nonce, ":", nc.c_str(), ":", cnonce.c_str(), ":", "auth", ":", ha2,
           (char *)nullptr);
    std::string header = std::string("Digest username=\"") + kUser + "\", realm=\"" + kRealm +
                         "\", nonce=\"" + nonce + "\", uri=\"" + raw_uri + "\", cnonce=\"" +
                         cnonce + "\", nc=" + nc + ", qop=auth, response=\"" + response + "\", " +
                         extra_name + "=\"" + extra_value + "\"";
    std::string uri = raw_uri;
    conn->request->uri = &uri[0];
    /* A target that no file may be named by is refused before any
     * credentials are looked at: no header can make it pass. */
    bool servable = prepare_uri(conn->request) != 0;
    conn->request->headers[0].value = &header[0];
    bool nc_plain = nc.find_first_of(", \t\r\n\v\f") == std::string::npos && nc[0] != '"';
    if (servable && !known && nc_plain && header.size() < 511 && !check(conn)) {
      fprintf(stderr, "well-formed header refused: %s\n", header.c_str());
      abort();
    }
    if (conn->request->remote_user != nullptr && strcmp(conn->request->remote_user, kUser) != 0)
      abort();
  }
  fuzz_free_connection(conn);
  return 0;
}
