// CGI programs written in sh, Perl and Python: the environment they get,
// their directory, Status lines, POST bodies, malformed replies, programs
// that cannot start, the size limit of the environment, and clean-up (no
// zombie, no program left running after the client went away).
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine_fixture.h"

namespace {

// NAME=VALUE lines into a map.
std::map<std::string, std::string> env_of(const std::string &text) {
  std::map<std::string, std::string> env;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return env;
}

class CgiTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Prints its environment, one variable a line.
    write_file("cgi-bin/env.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n",
               0755);
  }
  void TearDown() override {
    EngineTest::TearDown();
    EXPECT_EQ(zombie_children(), std::vector<std::string>{});
  }
};

} // namespace

TEST_F(CgiTest, EnvironmentTable) {
  ASSERT_TRUE(start({"authentication_domain", "site", "cgi_environment", "FOO=bar,EMPTY="}));
  Reply r = request("POST", "/cgi-bin/env.cgi?a=1&b",
                    "X-Custom-Id: 7\r\nContent-Type: text/x-test\r\n", "body");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(without_date(r.head), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  std::map<std::string, std::string> env = env_of(r.body);
  const std::string script = root_ + "/cgi-bin/env.cgi";
  std::map<std::string, std::string> want = {
      {"SERVER_NAME", "site"},
      {"SERVER_ROOT", root_},
      {"DOCUMENT_ROOT", root_},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", std::string("net_client/") + mg_version()},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REDIRECT_STATUS", "200"},
      {"SERVER_PORT", std::to_string(port_)},
      {"REQUEST_METHOD", "POST"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", env["REMOTE_PORT"]},
      {"REQUEST_URI", "/cgi-bin/env.cgi"},
      {"SCRIPT_NAME", "/cgi-bin/env.cgi"},
      {"SCRIPT_FILENAME", script},
      {"PATH_TRANSLATED", script},
      {"HTTPS", "off"},
      {"CONTENT_TYPE", "text/x-test"},
      {"QUERY_STRING", "a=1&b"},
      {"CONTENT_LENGTH", "4"},
      {"PATH", getenv("PATH") != nullptr ? getenv("PATH") : ""},
      {"HTTP_HOST", "127.0.0.1"},
      {"HTTP_X_CUSTOM_ID", "7"},
      {"HTTP_CONTENT_TYPE", "text/x-test"},
      {"HTTP_CONTENT_LENGTH", "4"},
      {"FOO", "bar"},
      {"EMPTY", ""},
      // Set by the shell itself: the program runs in its own directory.
      {"PWD", root_ + "/cgi-bin"},
  };
  if (getenv("PERLLIB") != nullptr) want["PERLLIB"] = getenv("PERLLIB");
  if (getenv("PATH") == nullptr) want.erase("PATH");
  EXPECT_GT(atoi(env["REMOTE_PORT"].c_str()), 0);
  EXPECT_EQ(env, want);
}

TEST_F(CgiTest, QueryStringAndRemoteUser) {
  write_file("cgi-bin/.htpasswd", "admin:site:" + md5("admin:site:secret") + "\n");
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  // QUERY_STRING is set, empty, without a query too (RFC 3875 4.1.7).
  struct Case {
    const char *target;
    const char *query;
  } cases[] = {
      {"/cgi-bin/env.cgi", ""}, {"/cgi-bin/env.cgi?", ""}, {"/cgi-bin/env.cgi?x=%20y", "x=%20y"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = request("GET", c.target, Digest("GET", c.target).header());
    ASSERT_EQ(r.status, 200) << r.raw;
    std::map<std::string, std::string> env = env_of(r.body);
    EXPECT_EQ(env.count("QUERY_STRING"), 1u);
    EXPECT_EQ(env["QUERY_STRING"], c.query);
    EXPECT_EQ(env["REMOTE_USER"], "admin");
    EXPECT_EQ(env["AUTH_TYPE"], "Digest");
    EXPECT_EQ(env.count("CONTENT_LENGTH"), 0u);
    EXPECT_EQ(env["REQUEST_METHOD"], "GET");
  }
}

// What a request's head makes of the program's environment (RFC 3875 4.1).
TEST_F(CgiTest, EnvironmentFromTheRequestHead) {
  ASSERT_TRUE(start());
  struct Case {
    const char *name;
    std::string head;
    const char *variable;
    const char *value; // null: the variable is absent
  } cases[] = {
      {"a Proxy header never becomes HTTP_PROXY",
       "GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: t\r\nProxy: http://127.0.0.1:9/\r\n\r\n",
       "HTTP_PROXY", nullptr},
      {"a Proxy header in lower case neither",
       "GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: t\r\nproxy: http://127.0.0.1:9/\r\n\r\n",
       "HTTP_PROXY", nullptr},
      {"repeated headers joined in order",
       "GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: t\r\nAccept: a/b\r\nX-Other: 1\r\naccept: "
       "c/d\r\nAccept: "
       "e/f\r\n\r\n",
       "HTTP_ACCEPT", "a/b, c/d, e/f"},
      {"SERVER_PROTOCOL of an HTTP/1.0 request", "GET /cgi-bin/env.cgi HTTP/1.0\r\n\r\n",
       "SERVER_PROTOCOL", "HTTP/1.0"},
      {"SERVER_PROTOCOL of an HTTP/1.1 request", "GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
       "SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE names the engine", "GET /cgi-bin/env.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
       "SERVER_SOFTWARE", "net_client/3.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = parse_reply(exchange(c.head));
    ASSERT_EQ(r.status, 200) << r.raw;
    std::map<std::string, std::string> env = env_of(r.body);
    if (c.value == nullptr) {
      EXPECT_EQ(env.count(c.variable), 0u);
    } else {
      EXPECT_EQ(env[c.variable], c.value);
    }
  }
}

TEST_F(CgiTest, ScriptsInThreeLanguages) {
  // Perl: an interpreter line with an option and trailing blanks; reads
  // exactly CONTENT_LENGTH bytes and answers with its own status.
  write_file("cgi-bin/upper.pl",
             "#!/usr/bin/perl -w   \n"
             "read(STDIN, my $body, $ENV{CONTENT_LENGTH});\n"
             "print \"Status: 201 Created\\r\\nContent-Type: text/plain\\r\\n\\r\\n\";\n"
             "print uc($body), \" \", $0;\n",
             0755);
  // Python: reads its input to the end (the server closes it after the
  // body) and answers 404 with a bare line-feed header block.
  write_file(
      "cgi-bin/echo.py.cgi",
      "#!" + python() +
          "\n"
          "import sys\n"
          "data = sys.stdin.read()\n"
          "sys.stdout.write('Status: 404 Not Found\\nX-Len: %d\\n\\n<%s>' % (len(data), data))\n",
      0755);
  write_file("cgi-bin/big.cgi",
             "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
             "head -c 100000 /dev/zero | tr '\\0' 'z'\n",
             0755);
  ASSERT_TRUE(start({"cgi_extensions", ".cgi,.pl"}));

  std::string body(3000, 'q');
  Reply r = request("POST", "/cgi-bin/upper.pl", "", body);
  // The Status line is the status line, and is not passed on.
  EXPECT_EQ(without_date(r.head), "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(r.body, std::string(3000, 'Q') + " " + root_ + "/cgi-bin/upper.pl");

  r = request("POST", "/cgi-bin/echo.py.cgi", "", "posted data");
  EXPECT_EQ(without_date(r.head), "HTTP/1.1 404 Not Found\r\nX-Len: 11\r\n\r\n");
  EXPECT_EQ(r.body, "<posted data>");

  r = request("GET", "/cgi-bin/echo.py.cgi");
  EXPECT_EQ(r.body, "<>");

  r = request("GET", "/cgi-bin/big.cgi");
  EXPECT_EQ(r.body, std::string(100000, 'z'));

  // POST bodies need a length; HEAD is not run at all.
  r = request("POST", "/cgi-bin/upper.pl");
  EXPECT_EQ(r.status, 411);
  r = request("HEAD", "/cgi-bin/upper.pl");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.body, "");
  r = request("POST", "/cgi-bin/upper.pl", "Expect: 100-continue\r\n", "abc");
  EXPECT_EQ(r.raw.compare(0, 25, "HTTP/1.1 100 Continue\r\n\r\n"), 0) << r.raw;
  EXPECT_EQ(r.status, 201);
}

TEST_F(CgiTest, FailuresAnswer500) {
  write_file("cgi-bin/noblank.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\n", 0755);
  write_file("cgi-bin/long.cgi", "#!/bin/sh\nprintf 'X-Long: %09000d\\r\\n\\r\\nbody' 0\n", 0755);
  write_file("cgi-bin/control.cgi", "#!/bin/sh\nprintf 'X: \\001y'\nsleep 5\n", 0755);
  write_file("cgi-bin/noexec.cgi", "echo no interpreter line\n", 0644);
  write_file("cgi-bin/badinterp.cgi", "#!/no/such/interpreter -x\n", 0755);
  ASSERT_TRUE(start());
  struct Case {
    const char *target, *body;
  } cases[] = {
      {"/cgi-bin/noblank.cgi",
       "Error 500: Internal Server Error\n"
       "CGI program sent malformed HTTP headers: [Content-Type: text/plain\n]"},
      {"/cgi-bin/control.cgi",
       "Error 500: Internal Server Error\nCGI program sent malformed HTTP headers: [X: \001y]"},
      {"/cgi-bin/noexec.cgi",
       "Error 500: Internal Server Error\nCannot start CGI program: Permission denied"},
      {"/cgi-bin/badinterp.cgi",
       "Error 500: Internal Server Error\nCannot start CGI program: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = request("GET", c.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
  }
  // A header block beyond 8 KiB: the reply shows what was read, cut by the
  // 512-byte error page.
  Reply r = request("GET", "/cgi-bin/long.cgi");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("Error 500: Internal Server Error\nCGI program sent malformed HTTP "
                        "headers: [X-Long: 0000"),
            0u)
      << r.body;
  EXPECT_TRUE(
      logged("spawn_process: exec(/no/such/interpreter -x " + root_ + "/cgi-bin/badinterp.cgi)"));
}

// Long heads, as programs with cookies and security policies print them,
// reach the client whole: a program's whole header block fits the reply's
// head, even where each of its lines grows by a blank and a CR.
TEST_F(CgiTest, LongHeaderLinesReachTheClientWhole) {
  std::string many; // MAX_HEADERS lines, near 8 KiB in all
  for (int i = 10; i < 74; i++)
    many += "X-" + std::to_string(i) + ":" + std::string(120, 'm') + "\n";
  struct Case {
    const char *name;
    std::string head; // the header lines the program prints
  } cases[] = {
      {"one 3000-byte line", "X-Long: " + std::string(3000, 'v') + "\r\n"},
      {"a 3000-byte reason", "Status: 299 " + std::string(3000, 'r') + "\r\n"},
      {"64 lines without blanks or CRs, near the block's size", many},
  };
  ASSERT_TRUE(start());
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "long" + std::to_string(n++) + ".cgi";
    write_file("cgi-bin/" + name, "#!/bin/sh\ncat <<'EOF'\n" + c.head + "\nbody\nEOF\n", 0755);
    Reply r = request("GET", "/cgi-bin/" + name);
    EXPECT_EQ(r.body, "body\n");
    EXPECT_FALSE(logged("does not fit the head"));
    if (c.head.compare(0, 7, "Status:") == 0) {
      EXPECT_EQ(r.status_line, "HTTP/1.1 299 " + std::string(3000, 'r'));
    } else {
      EXPECT_EQ(r.status, 200);
      for (size_t line = 0; line < c.head.size(); line = c.head.find('\n', line) + 1) {
        std::string text = c.head.substr(line, c.head.find_first_of("\r\n", line) - line);
        size_t colon = text.find(':');
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        EXPECT_EQ(r.header(text.substr(0, colon)), value) << text.substr(0, 20);
      }
    }
  }
}

TEST_F(CgiTest, InterpreterOption) {
  // cgi_interpreter wins over the program's own first line.
  write_file("cgi-bin/opt.cgi",
             "#!/no/such/interpreter\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$0\"\n",
             0644);
  ASSERT_TRUE(start({"cgi_interpreter", "sh"}));
  Reply r = request("GET", "/cgi-bin/opt.cgi");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, root_ + "/cgi-bin/opt.cgi");
}

TEST_F(CgiTest, EnvironmentLimit) {
  ASSERT_TRUE(start({"cgi_environment", "AFTER=1"}));
  Reply r = request("GET", "/cgi-bin/env.cgi", "X-Big: " + std::string(5000, 'b') + "\r\n");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  std::map<std::string, std::string> env = env_of(r.body);
  // The cut variable fills the block to 4095 bytes with its terminating
  // zero; nothing comes after it.
  ASSERT_EQ(env.count("HTTP_X_BIG"), 1u);
  size_t before = 0;
  for (const auto &kv : env)
    if (kv.first != "HTTP_X_BIG" && kv.first != "PWD")
      before += kv.first.size() + kv.second.size() + 2;
  EXPECT_EQ(before + std::string("HTTP_X_BIG=").size() + env["HTTP_X_BIG"].size() + 1, 4094u);
  EXPECT_EQ(env.count("AFTER"), 0u);
  EXPECT_TRUE(logged("truncating vsnprintf buffer: [HTTP_X-Big=bbbb"));
}

TEST_F(CgiTest, NoFileDescriptorsLeak) {
  write_file("cgi-bin/fds.cgi",
             "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
             "ls -l /proc/$$/fd | grep -c socket:\n",
             0755);
  ASSERT_TRUE(start());
  Reply r = request("GET", "/cgi-bin/fds.cgi");
  EXPECT_EQ(r.body, "0\n");
}

TEST_F(CgiTest, ClientGoneKillsProgram) {
  // Writes its pid, then a line every 20 ms for ever.
  write_file("cgi-bin/forever.cgi",
             "#!/bin/sh\necho $$ > " + shell_quote(base_ + "/forever.pid") +
                 "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                 "while :; do echo tick; sleep 0.02; done\n",
             0755);
  ASSERT_TRUE(start());
  Client c(port_);
  ASSERT_TRUE(c.send("GET /cgi-bin/forever.cgi HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[256];
  std::string got;
  while (got.find("tick") == std::string::npos) {
    ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, (size_t)n);
  }
  c.close_now();

  int pid = atoi(read_file(base_ + "/forever.pid").c_str());
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; i++) {
    gone = kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the CGI program still runs";
}

// What the program's head makes of the reply's status line (RFC 3875 6.2,
// 6.3.3): a Location alone is a redirect; a Status line sets status and
// reason and is not passed on.
TEST_F(CgiTest, StatusAndLocationMakeTheStatusLine) {
  write_file("a.txt", "the target");
  ASSERT_TRUE(start());
  struct Case {
    const char *name;
    const char *head; // what the program prints before its body
    const char *status_line;
  } cases[] = {
      {"Location alone redirects", "Location: /a.txt\\r\\n", "HTTP/1.1 302 Found"},
      {"Status with its reason", "Status: 404 Not Here\\r\\nContent-Type: text/plain\\r\\n",
       "HTTP/1.1 404 Not Here"},
      {"Status without a reason", "Status: 403\\r\\nContent-Type: text/plain\\r\\n",
       "HTTP/1.1 403 Forbidden"},
      {"Status beside Location", "Status: 301 Moved Permanently\\r\\nLocation: /a.txt\\r\\n",
       "HTTP/1.1 301 Moved Permanently"},
      {"neither", "Content-Type: text/plain\\r\\n", "HTTP/1.1 200 OK"},
      {"Status that is no number", "Status: soon\\r\\n", "HTTP/1.1 500 Internal Server Error"},
      // An interim status would end the program's head without ending the
      // reply: its body would read as the next reply on the connection.
      {"Status of an interim reply", "Status: 100 Continue\\r\\n",
       "HTTP/1.1 500 Internal Server Error"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "s" + std::to_string(n++) + ".cgi";
    write_file(name, std::string("#!/bin/sh\nprintf '") + c.head + "\\r\\nbody'\n", 0755);
    Reply r = request("GET", "/" + name);
    EXPECT_EQ(r.status_line, c.status_line) << r.raw;
    EXPECT_FALSE(r.has("status"));
  }
  // curl follows the redirect that a Location alone makes.
  int status = -1;
  EXPECT_EQ(run_command("curl --noproxy '*' -s -L " + url("/s0.cgi"), &status), "the target");
}

TEST_F(CgiTest, AProgramThatStopsAnsweringMeetsTheIoDeadline) {
  // Writes its pid and then nothing, neither a head nor an end, and never
  // reads its input.
  write_file("cgi-bin/silent.cgi",
             "#!/bin/sh\necho $$ > " + shell_quote(base_ + "/silent.pid") + "\nexec sleep 60\n",
             0755);
  struct Case {
    const char *name;
    const char *method;
    std::string body;
    int status; // 0: the reply may be lost to the reset of the unread body
  } cases[] = {
      {"a program that never answers", "GET", "", 500},
      // Far more than a pipe holds, with less than a page of it in the
      // request buffer: the writes behind that part leave the pipe with room
      // for less than one of them, and a write bigger than the room blocks.
      {"a program that never reads its input", "POST", std::string(1 << 20, 'x'), 0},
  };
  ASSERT_TRUE(start({"io_timeout_ms", "600", "max_request_size", "1024"}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((base_ + "/silent.pid").c_str());
    auto begin = std::chrono::steady_clock::now();
    Reply r = request(c.method, "/cgi-bin/silent.cgi", "", c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    }
    int pid = atoi(read_file(base_ + "/silent.pid").c_str());
    ASSERT_GT(pid, 0);
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = kill(pid, 0) != 0); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended) << "the CGI program still runs";
  }
}
