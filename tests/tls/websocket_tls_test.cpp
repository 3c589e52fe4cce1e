// websocket_tls_test.cpp: WebSockets on a TLS port, spoken by Python's
// websockets library with the test CA: the frames go through the TLS
// transport both ways, large and fragmented ones included, and the pings
// of silence, written without a frame reader, with their pongs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls_fixture.h"
#include "websocket_echo.h"

using namespace tls_test;

TEST(WebSocketTls, PythonClientOverTls) {
  const Certificates &files = certificates();
  const char *options[] = {"listening_ports",        "127.0.0.1:0s",  "ssl_certificate",
                           files.server_pem.c_str(), "document_root", files.docroot.c_str(),
                           "keep_alive_timeout_ms",  "1200",          nullptr};
  websocket_echo_reset();
  mg_context *ctx = mg_start(websocket_echo_callback, nullptr, options);
  ASSERT_NE(ctx, nullptr);
  std::string url = "wss://127.0.0.1:" + std::to_string(mg_get_dynamic_client_port(ctx)) + "/ws";
  const std::pair<const char *, int> rows[] = {{"text", 1000},       {"big", 1000},
                                               {"fragmented", 1000}, {"ping", 1000},
                                               {"idle", 1000},       {"close_4001", 4001}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.first);
    websocket_echo_reset();
    EXPECT_EQ(run_websocket_client(row.first, url, files.cert_only), "ok\n");
    EXPECT_EQ(websocket_close_codes(1), std::vector<int>{row.second});
  }
  mg_stop(ctx);
}
