// shell.cpp: running programs from the native tests.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs shell commands through popen and collects their output until the end of the stream, before
// pclose waits for the exit status. A command that did not exit normally gives status -1.
std::string run_command(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string run_command_with_errors(const std::string &command, int *status) {
  return run_command(command + " 2>&1", status);
}

std::string shell_quote(const std::string &text) {
  std::string q = "'";
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens them:
    // it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string python() {
  const char *p = getenv("TEST_PYTHON");
  return p != nullptr ? p : "/usr/bin/python3";
}

std::string chromium() {
  std::string path = run_command("command -v chromium chromium-browser 2>/dev/null | head -n 1");
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

std::string chromium_dom(const std::string &chromium, const std::string &url,
                         const std::string &profile_dir, int *status) {
  /* Root runs it only without the sandbox. */
  return run_command(shell_quote(chromium) + (geteuid() == 0 ? " --no-sandbox" : "") +
                         " --headless --disable-gpu --no-first-run --disable-background-networking"
                         " --disable-component-update --disable-sync --virtual-time-budget=5000"
                         " --user-data-dir=" +
                         shell_quote(profile_dir) + " --dump-dom " + shell_quote(url) +
                         " 2>/dev/null",
                     status);
}
