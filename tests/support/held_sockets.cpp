// held_sockets.cpp: see held_sockets.h.
#include "held_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Holds loopback client sockets open and times how long the server keeps them. hold_socket sets
// start and watch_until_closed sets closed, so the difference has a meaning only once is_closed is
// true. The descriptors remain open after the server's close, until close_all.
long long HeldSocket::waited_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(closed - start).count();
}

bool raise_descriptor_limit(rlim_t wanted) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= wanted) return true;
  if (files.rlim_max < wanted) files.rlim_max = wanted; // allowed as root
  files.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &files) == 0) return true;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= wanted;
}

HeldSocket hold_socket(int port, const std::string &opening) {
  HeldSocket s;
  s.start = HeldClock::now();
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return s;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, (struct sockaddr *)&sin, sizeof sin) != 0 ||
      (!opening.empty() &&
       send(s.fd, opening.data(), opening.size(), MSG_NOSIGNAL) != (ssize_t)opening.size())) {
    close(s.fd);
    s.fd = -1;
  }
  return s;
}

void watch_until_closed(std::vector<HeldSocket> &sockets, std::chrono::milliseconds limit) {
  HeldClock::time_point end = HeldClock::now() + limit;
  HeldClock::time_point next_trickle = HeldClock::now();
  std::vector<struct pollfd> fds;
  // open[i] is the socket of fds[i]; both are rebuilt in each round. The pointers go into the
  // caller's vector.
  std::vector<HeldSocket *> open;
  for (;;) {
    fds.clear();
    open.clear();
    for (HeldSocket &s : sockets) {
      if (s.is_closed || s.fd < 0) continue;
      fds.push_back({s.fd, POLLIN, 0});
      open.push_back(&s);
    }
    HeldClock::time_point now = HeldClock::now();
    if (open.empty() || now >= end) return;
    if (now >= next_trickle) {
      for (HeldSocket *s : open) {
        if (s->trickled < s->trickle.size() &&
            send(s->fd, &s->trickle[s->trickled], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          s->trickled++;
      }
      next_trickle = now + std::chrono::milliseconds(100);
    }
    // Waits at most 20 ms, so that due trickles and the limit are noticed on silent sockets too.
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      HeldSocket *s = open[i];
      char buf[4096];
      ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s->received.append(buf, (size_t)n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // An error such as a reset counts as a close, just like the end of the stream.
        s->closed = HeldClock::now();
        s->is_closed = true;
      }
    }
  }
}

void close_all(std::vector<HeldSocket> &sockets) {
  for (HeldSocket &s : sockets) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
  }
}
