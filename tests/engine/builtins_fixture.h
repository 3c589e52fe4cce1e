// A running engine on a loopback port chosen by the system, serving a fresh
// temporary document root, for the tests of the engine's built-in handling
// (authentication, listings, PUT/DELETE, CGI, includes). Engine messages are
// collected instead of going to a file.
#ifndef NET_CLIENT_TESTS_BUILTINS_FIXTURE_H
#define NET_CLIENT_TESTS_BUILTINS_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace builtins {

typedef std::vector<std::pair<std::string, std::string>> Options;

// mg_md5 of one text.
std::string md5(const std::string &text);

// The fields a digest client sends, and the response it computes from them.
struct Digest {
  std::string user = "admin", realm = "site", password = "secret";
  std::string method = "GET", uri = "/";
  std::string nonce;  // the current time unless set
  std::string nc = "00000001", cnonce = "0a4f113b", qop = "auth";

  Digest();
  Digest(const std::string &method, const std::string &uri);
  std::string response() const;
  // The "Authorization" header line (with "\r\n") carrying resp.
  std::string header(const std::string &resp) const;
  std::string header() const { return header(response()); }
};

// A reply split into its status line, header block and body.
struct Reply {
  std::string raw;
  int status = 0;
  std::string head;  // everything before the empty line
  std::string body;
  // First header of that name (ASCII case ignored), or "" when absent.
  std::string header(const std::string &name) const;
};

Reply parse_reply(const std::string &raw);

// Sends raw bytes to 127.0.0.1:port, ends the sending direction and reads
// until the server closes (10 s at most).
std::string send_raw(int port, const std::string &request);

// Runs a command through the shell; gives its standard output and puts the
// exit status into *status when given.
std::string run_command(const std::string &cmd, int *status = nullptr);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, int mode = 0644);
bool file_exists(const std::string &path);
// Single-quoted for the shell.
std::string shell_quote(const std::string &text);
// The zombie children of this process, as "pid name" lines.
std::vector<std::string> zombie_children();

class BuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine on the document root with these extra options.
  void start(const Options &extra = {});
  void stop();
  // GET-style request with the given method and target and extra header
  // lines (each ending in "\r\n").
  Reply request(const std::string &method, const std::string &target,
                const std::string &headers = "", const std::string &body = "");
  std::string url(const std::string &target) const;
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  // Engine messages logged so far.
  std::vector<std::string> logs();
  // True when some logged message contains text.
  bool logged(const std::string &text);
  // remote_user of each request the dispatcher offered to the callback
  // ("-" when none), in order.
  std::vector<std::string> users();

  std::string root_;  // the document root, removed at tear-down
  std::string tmp_;   // a scratch directory beside it
  mg_context *ctx_ = nullptr;
  int port_ = 0;

 private:
  static void *on_event(mg_event event, mg_connection *conn, mg_request_info *ri);
  std::mutex log_lock_;
  std::vector<std::string> logs_;
  std::vector<std::string> users_;
};

}  // namespace builtins

#endif
