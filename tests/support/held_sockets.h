// held_sockets.h: many raw client sockets held open against a server, for
// the tests of connections that wait: what each sends first, which of them
// trickle, and when the server closes each one.
#ifndef NET_CLIENT_TESTS_HELD_SOCKETS_H
#define NET_CLIENT_TESTS_HELD_SOCKETS_H

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

using HeldClock = std::chrono::steady_clock;

struct HeldSocket {
  int fd = -1;
  std::string trickle; // sent one byte every 100 ms while the socket is open
  size_t trickled = 0;
  std::string received;
  HeldClock::time_point start;  // the connect (a reply to what it sent comes at once)
  HeldClock::time_point closed; // when the server closed it
  bool is_closed = false;
  // Milliseconds from start to the close.
  long long waited_ms() const;
};

// Raises the soft descriptor limit to at least wanted (up to the hard limit,
// which root may raise too); true when it is that high now.
bool raise_descriptor_limit(rlim_t wanted);
// A blocking loopback connection to port, sending `opening` first; the
// socket's deadline starts now. fd -1 on failure.
HeldSocket hold_socket(int port, const std::string &opening = "");
// Polls every socket until the server closed each one or `limit` passed,
// trickling meanwhile; bytes that come are kept in received.
void watch_until_closed(std::vector<HeldSocket> &sockets, std::chrono::milliseconds limit);
void close_all(std::vector<HeldSocket> &sockets);

#endif
