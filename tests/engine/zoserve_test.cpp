// zoserve_test.cpp: the standalone program: its option list, the lines it
// prints per listening socket, serving, and its exit statuses.
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "engine_fixture.h"

class ZoserveTest : public EngineTest {
protected:
  static std::string program() {
    const char *dir = getenv("NET_CLIENT_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/zoserve";
  }
  // Starts zoserve with args (at most max_files descriptors when not 0);
  // gives its first line of output. With a prefix, a shell runs the prefix
  // followed by the program and its arguments as further words.
  std::string launch(const std::vector<std::string> &args, rlim_t max_files = 0,
                     const std::string &prefix = "") {
    int out[2];
    if (pipe(out) != 0) return "";
    child_ = fork();
    if (child_ == 0) {
      if (max_files != 0) {
        struct rlimit limit = {max_files, max_files};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char *> argv;
      std::string name = program();
      if (!prefix.empty()) {
        std::string command = prefix + " " + shell_quote(name);
        for (const std::string &a : args) command += " " + shell_quote(a);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
      }
      argv.push_back(&name[0]);
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
    return next_line();
  }
  std::string next_line() {
    char line[512];
    return fgets(line, sizeof line, output_) ? line : "";
  }
  int finish(int signal_number) {
    if (signal_number) kill(child_, signal_number);
    int status = 0;
    waitpid(child_, &status, 0);
    fclose(output_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // CPU time the child has used, in clock ticks.
  long cpu_ticks() {
    std::ifstream stat("/proc/" + std::to_string(child_) + "/stat");
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; i++) {
      if (i >= 14) ticks += atol(field.c_str()); // utime, stime
    }
    return ticks;
  }
  pid_t child_ = -1;
  FILE *output_ = nullptr;
};

TEST_F(ZoserveTest, HelpListsTheOptionsWithDefaults) {
  int status = -1;
  std::string out = run_command(program() + " -h", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("-p, -listening_ports"), std::string::npos);
  EXPECT_NE(out.find("8080"), std::string::npos);
  EXPECT_NE(out.find("-u, -run_as_user"), std::string::npos);
}

TEST_F(ZoserveTest, ServesAFolderUntilTerminated) {
  write_file("a.txt", "from zoserve");
  std::string line = launch({"-listening_ports", "127.0.0.1:0", "-r", root_});
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  EXPECT_EQ(line, prefix + std::to_string(port) + "/\n");
  int status = -1;
  EXPECT_EQ(run_command("curl --noproxy '*' -s http://127.0.0.1:" + std::to_string(port) + "/a.txt",
                        &status),
            "from zoserve");
  EXPECT_EQ(finish(SIGTERM), 0);

  line = launch({"-p", "127.0.0.1:0p", "-num_threads", "1"});
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_NE(line.find("/ (proxy)\n"), std::string::npos) << line;
  EXPECT_EQ(finish(SIGINT), 0);
}

TEST_F(ZoserveTest, StartFailureExitsWithTwoAndTheMessage) {
  int status = -1;
  std::string err = run_command(program() + " -bogus 1 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("Invalid option: bogus"), std::string::npos) << err;
  err = run_command(program() + " -p 127.0.0.1:0x 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("invalid port spec"), std::string::npos) << err;
}

// With its descriptors used up the server cannot take the connections that
// wait, and its listener keeps reporting them: it must wait, not spin, and
// take connections again once descriptors are free.
TEST_F(ZoserveTest, OutOfDescriptorsTheAcceptThreadWaits) {
  std::string line =
      launch({"-listening_ports", "127.0.0.1:0", "-num_threads", "1", "-r", root_}, 16);
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 24; i++) clients.push_back(std::make_unique<Client>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long used = cpu_ticks() - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks used in one second";
  clients.clear();
  Client client(port);
  Reply r;
  EXPECT_TRUE(client.send("GET /missing HTTP/1.1\r\nHost: t\r\n\r\n") && client.read_reply(&r));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(finish(SIGTERM), 0);
}

// Without an error log zoserve shows the engine's messages on standard
// error: a request's bytes reach the console escaped.
TEST_F(ZoserveTest, StandardErrorGetsEscapedMessages) {
  const std::string err = base_ + "/stderr.txt";
  // The first exec redirects the shell's own standard error to the file, and the second replaces
  // the shell with zoserve, which inherits it.
  std::string line = launch({"-listening_ports", "127.0.0.1:0", "-r", root_}, 0,
                            "exec 2>" + shell_quote(err) + "; exec");
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  Client client(port);
  // The escapes decode to raw ESC, BEL and CR bytes, and the PATH_MAX filler makes the name too
  // long for any file path.
  client.send("GET /%1b]0;owned%07%0dzoserve:%20forged" + std::string(PATH_MAX, 'x') +
              " HTTP/1.0\r\n\r\n");
  client.read_all();
  EXPECT_EQ(finish(SIGTERM), 0);
  std::string text = read_file(err);
  EXPECT_NE(text.find("\\x1b]0;owned\\x07\\x0dzoserve: forged"), std::string::npos) << text;
  // Raw, these bytes could start a terminal sequence or return to the start of the line and
  // overwrite it.
  EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r", 3)), std::string::npos) << text;
}

// SIGHUP, which log rotation sends, leaves zoserve serving.
TEST_F(ZoserveTest, HangUpDoesNotStopTheServer) {
  write_file("a.txt", "still here");
  std::string line = launch({"-listening_ports", "127.0.0.1:0", "-r", root_});
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  // By default SIGHUP ends a process, in which case finish would give -1.
  kill(child_, SIGHUP);
  int status = -1;
  EXPECT_EQ(run_command("curl --noproxy '*' -s http://127.0.0.1:" + std::to_string(port) + "/a.txt",
                        &status),
            "still here");
  EXPECT_EQ(finish(SIGTERM), 0);
}

// A PUT onto a full file system answers 577, logs the cause with the path,
// and leaves the old file. The small file system is a tmpfs in a mount
// namespace of zoserve's own.
TEST_F(ZoserveTest, FullDiskIsLoggedAndKeepsTheOldFile) {
  write_file("full/keep.bin", "old");
  write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  const std::string full = root_ + "/full";
  int status = -1;
  run_command("unshare -rm sh -c " + shell_quote("mount -t tmpfs -o size=64k none " + full),
              &status);
  if (status != 0) GTEST_SKIP() << "no mount namespace for a small file system here";
  const std::string log = base_ + "/error.log";
  const std::string keep = shell_quote(full + "/keep.bin");
  std::string line = launch(
      {"-listening_ports", "127.0.0.1:0", "-r", root_, "-e", log, "-R", "site", "-G",
       base_ + "/put.passwd"},
      0,
      "exec unshare -rm sh -c " +
          shell_quote("cp " + keep + " /tmp/zoserve-keep-$$ && mount -t tmpfs -o size=64k none " +
                      shell_quote(full) + " && mv /tmp/zoserve-keep-$$ " + keep +
                      " && exec \"$@\"") +
          " sh");
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  std::string big(200000, 'b');
  Client client(port);
  client.send("PUT /full/keep.bin HTTP/1.1\r\nHost: t\r\n" +
              Digest("PUT", "/full/keep.bin").header() +
              "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  Reply r = parse_reply(client.read_all());
  EXPECT_EQ(r.status, 577);
  EXPECT_EQ(r.body.find(root_), std::string::npos) << r.body;
  EXPECT_NE(read_file(log).find("PUT /full/keep.bin: write(" + full +
                                "/keep.bin): No space left on device\n"),
            std::string::npos)
      << read_file(log);
  Client reader(port);
  reader.send("GET /full/keep.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parse_reply(reader.read_all()).body, "old");
  EXPECT_EQ(finish(SIGTERM), 0);
}

// An upload cut short by the death of the server leaves no file behind.
TEST_F(ZoserveTest, AKilledUploadLeavesNothing) {
  write_file("keep.txt", "old");
  write_file("../put.passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  std::string line = launch(
      {"-listening_ports", "127.0.0.1:0", "-r", root_, "-R", "site", "-G", base_ + "/put.passwd"});
  std::string prefix = "zoserve: listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = atoi(line.c_str() + prefix.size());
  for (const char *target : {"/keep.txt", "/new.txt"}) {
    Client upload(port);
    upload.send(std::string("PUT ") + target + " HTTP/1.1\r\nHost: t\r\n" +
                Digest("PUT", target).header() + "Content-Length: 1000\r\n\r\n" +
                std::string(500, 'n'));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  finish(SIGKILL);
  EXPECT_EQ(run_command("ls -A " + shell_quote(root_)), "keep.txt\n");
  EXPECT_EQ(read_file(path_of("keep.txt")), "old");
}
