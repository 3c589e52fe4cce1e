/*
 * proxy_target_fuzz.cpp: the targets of requests on proxy ports (absolute
 * URIs and CONNECT's host:port) and the request head sent on to the target
 * host, which must end at its own end: nothing the client sent may read as
 * a further request there. Input: a request head.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_engine.h"

static mg_context *context;

static void check_target(const char host[HOST_SIZE], int port) {
  size_t n = strnlen(host, HOST_SIZE);
  if (n == 0 || n >= HOST_SIZE || port < 1 || port > 65535) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  if (context == nullptr) context = fuzz_new_context(nullptr, nullptr);
  int length = header_block_length((const char *)data, (int)size);
  if (length <= 0) return 0;
  std::vector<char> buf(data, data + length);
  buf[length - 1] = '\0';
  mg_connection *conn = fuzz_new_connection(context, 0, nullptr, 0, 1);
  conn->client.proxy_port = 1;
  if (parse_request(buf.data(), conn->request) == 1) {
    char host[HOST_SIZE];
    int port = 0;
    const char *uri = conn->request->uri;
    if (strcmp(conn->request->request_method, "CONNECT") == 0) {
      if (parse_tunnel_target(uri, host, &port)) check_target(host, port);
    } else {
      int offset = parse_proxy_target(uri, host, &port);
      if (offset < 0 || offset > (int)strlen(uri)) abort();
      if (offset > 0) {
        check_target(host, port);
        if (uri[offset] != '/') abort();
        mg_connection *peer = fuzz_new_connection(context, 0, nullptr, 0, 1);
        if (!send_request_head(conn, peer, uri + offset)) abort();
        const std::string &head = fuzz_written();
        if (header_block_length(head.data(), (int)head.size()) != (int)head.size()) abort();
        fuzz_free_connection(peer);
      }
    }
  }
  fuzz_free_connection(conn);
  return 0;
}
