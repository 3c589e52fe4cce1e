// shell.h: running programs from the native tests (curl, Python, openssl).
#ifndef NET_CLIENT_TESTS_SHELL_H
#define NET_CLIENT_TESTS_SHELL_H

#include <string>

// Runs a shell command; gives its standard output and puts the exit status
// into *status when given.
std::string run_command(const std::string &command, int *status = nullptr);
// The same, with the standard error folded into the output.
std::string run_command_with_errors(const std::string &command, int *status = nullptr);
// Single-quoted for the shell.
std::string shell_quote(const std::string &text);
// The Debian python3 that the tests use.
std::string python();
// The Chromium program, or "" when none is installed.
std::string chromium();
// The DOM that headless Chromium builds from url once its scripts have run
// (a few seconds of virtual time), with a fresh profile in profile_dir.
std::string chromium_dom(const std::string &chromium, const std::string &url,
                         const std::string &profile_dir, int *status);

#endif
