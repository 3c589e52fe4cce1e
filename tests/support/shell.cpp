// shell.cpp: running programs from the native tests.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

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
