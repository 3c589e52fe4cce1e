// zoserve_test.cpp: the standalone program: its option list, the lines it
// prints per listening socket, serving, and its exit statuses.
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
  // gives its first line of output.
  std::string launch(const std::vector<std::string> &args, rlim_t max_files = 0) {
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
      if (i >= 14) ticks += atol(field.c_str());  // utime, stime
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
  EXPECT_EQ(run_command("curl --noproxy '*' -s http://127.0.0.1:" + std::to_string(port) + "/a.txt", &status),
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
// wait, and poll keeps reporting them: it must wait, not spin.
TEST_F(ZoserveTest, OutOfDescriptorsTheAcceptThreadWaits) {
  std::string line = launch({"-listening_ports", "127.0.0.1:0", "-num_threads", "1", "-r", root_}, 16);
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
  EXPECT_EQ(finish(SIGTERM), 0);
}
