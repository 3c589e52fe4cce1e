// websocket_echo.cpp: see websocket_echo.h.
#include "websocket_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell.h"

namespace {

std::mutex echo_lock;
std::condition_variable echo_changed;
std::vector<int> close_codes;
std::vector<mg_connection *> accepted;
bool keep_records = false;

// The RFC's sample key and the answer it must get.
const char sample_key[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char sample_accept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

bool offers_echo(const mg_request_info *info) {
  for (int i = 0; i < info->header_count; i++)
    if (strcasecmp(info->headers[i].name, "Sec-WebSocket-Protocol") == 0 &&
        strstr(info->headers[i].value, "echo") != nullptr)
      return true;
  return false;
}

void record_accepted(mg_connection *conn) {
  std::lock_guard<std::mutex> lock(echo_lock);
  accepted.push_back(conn);
  echo_changed.notify_all();
}

// "request?" is answered with what the event's request info holds of the
// handshake: method, URI, version, header count, Host and the last header.
std::string describe_request(const mg_request_info *info) {
  std::string d = std::string(info->request_method) + " " + info->uri + " " + info->http_version +
                  " " + std::to_string(info->header_count);
  for (int i = 0; i < info->header_count; i++)
    if (strcasecmp(info->headers[i].name, "Host") == 0)
      d += std::string(" ") + info->headers[i].value;
  if (info->header_count > 0) d += std::string(" ") + info->headers[info->header_count - 1].name;
  return d;
}

void echo_message(mg_connection *conn, const mg_request_info *info) {
  const struct mg_websocket_message *m = mg_websocket_message(conn);
  if (m == nullptr) return;
  std::string text(m->data, m->length);
  if (m->opcode == MG_WEBSOCKET_TEXT && text == "request?") {
    std::string d = describe_request(info);
    mg_websocket_send(conn, MG_WEBSOCKET_TEXT, d.data(), d.size());
    return;
  }
  if (m->opcode == MG_WEBSOCKET_TEXT && text.compare(0, 6, "close:") == 0) {
    size_t colon = text.find(':', 6);
    std::string reason = colon == std::string::npos ? "" : text.substr(colon + 1);
    mg_websocket_close(conn, atoi(text.c_str() + 6), reason.c_str());
    return;
  }
  mg_websocket_send(conn, m->opcode, m->data, m->length);
}

template <typename T> std::vector<T> wait_for(std::vector<T> &list, size_t count, int wait_ms) {
  std::unique_lock<std::mutex> lock(echo_lock);
  echo_changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                        [&] { return list.size() >= count; });
  return list;
}

} // namespace

void *websocket_echo_event(mg_event event, mg_connection *conn, mg_request_info *info) {
  switch (event) {
    case EVENT_NEW_REQUEST:
      if (strcmp(info->uri, "/ws") == 0) {
        if (mg_websocket_accept(conn, offers_echo(info) ? "echo" : nullptr)) record_accepted(conn);
        return (void *)"answered";
      }
      if (strcmp(info->uri, "/later") == 0) {
        mg_detach(conn, 1);
        std::thread([conn] {
          if (mg_websocket_accept(conn, nullptr))
            record_accepted(conn);
          else
            mg_close_detached_connection(conn);
        }).detach();
        return (void *)"answered";
      }
      return nullptr;
    case EVENT_WEBSOCKET_MESSAGE:
      echo_message(conn, info);
      return (void *)"handled";
    case EVENT_WEBSOCKET_CLOSE: {
      const struct mg_websocket_message *m = mg_websocket_message(conn);
      bool keep;
      {
        std::lock_guard<std::mutex> lock(echo_lock);
        close_codes.push_back(m != nullptr ? m->close_code : -1);
        keep = keep_records;
        echo_changed.notify_all();
      }
      if (!keep) mg_websocket_release(conn);
      return (void *)"handled";
    }
    default:
      return nullptr;
  }
}

void *websocket_echo_callback(mg_event event, mg_connection *conn, mg_request_info *info) {
  return event == EVENT_LOG ? (void *)"consumed" : websocket_echo_event(event, conn, info);
}

void websocket_echo_reset() {
  std::lock_guard<std::mutex> lock(echo_lock);
  close_codes.clear();
  accepted.clear();
  keep_records = false;
}

void websocket_echo_keep_records(bool keep) {
  std::lock_guard<std::mutex> lock(echo_lock);
  keep_records = keep;
}

std::vector<int> websocket_close_codes(size_t count, int wait_ms) {
  return wait_for(close_codes, count, wait_ms);
}

std::vector<mg_connection *> websocket_accepted(size_t count, int wait_ms) {
  return wait_for(accepted, count, wait_ms);
}

int WsFrame::close_code() const {
  if (payload.size() < 2) return 1005;
  return (unsigned char)payload[0] << 8 | (unsigned char)payload[1];
}

std::string masked_frame(int first, const std::string &payload) {
  static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, (char)first);
  size_t n = payload.size();
  if (n < 126) {
    frame += (char)(0x80 | n);
  } else if (n < 65536) {
    frame += (char)(0x80 | 126);
    frame += (char)(n >> 8);
    frame += (char)(n & 0xff);
  } else {
    frame += (char)(0x80 | 127);
    for (int i = 7; i >= 0; i--) frame += (char)((uint64_t)n >> (8 * i));
  }
  frame.append((const char *)key, 4);
  for (size_t i = 0; i < n; i++) frame += (char)(payload[i] ^ key[i % 4]);
  return frame;
}

std::string close_payload(int code, const std::string &reason) {
  std::string p;
  p += (char)(code >> 8);
  p += (char)(code & 0xff);
  return p + reason;
}

WsRawClient::WsRawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, (sockaddr *)&sin, sizeof sin) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

WsRawClient::~WsRawClient() {
  if (fd_ >= 0) close(fd_);
}

bool WsRawClient::send(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool WsRawClient::fill(int wait_ms) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, (size_t)n);
  return true;
}

bool WsRawClient::open(const std::string &path, const std::string &extra) {
  if (fd_ < 0 || !send("GET " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                       sample_key + "\r\nSec-WebSocket-Version: 13\r\n\r\n" + extra))
    return false;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(10000)) return false;
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return head.compare(0, 12, "HTTP/1.1 101") == 0 &&
         head.find(std::string("Sec-WebSocket-Accept: ") + sample_accept + "\r\n") !=
             std::string::npos;
}

bool WsRawClient::read_frame(WsFrame *frame, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (pending_.size() >= 2) {
      size_t length = (unsigned char)pending_[1] & 0x7f, at = 2;
      if (length == 126 && pending_.size() >= 4) {
        length = (unsigned char)pending_[2] << 8 | (unsigned char)pending_[3];
        at = 4;
      } else if (length == 127 && pending_.size() >= 10) {
        length = 0;
        for (int i = 2; i < 10; i++) length = length << 8 | (unsigned char)pending_[i];
        at = 10;
      }
      if (length < 126 || at > 2) {
        if (pending_.size() >= at + length) {
          frame->first = (unsigned char)pending_[0];
          frame->payload = pending_.substr(at, length);
          pending_.erase(0, at + length);
          return true;
        }
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill((int)left.count())) return false;
  }
}

bool WsRawClient::closed_within(int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string run_websocket_client(const std::string &test_case, const std::string &url,
                                 const std::string &ca_file) {
  const char *source = getenv("NET_CLIENT_SOURCE_DIR");
  std::string script =
      std::string(source != nullptr ? source : ".") + "/tests/support/websocket_client.py";
  std::string command =
      python() + " " + shell_quote(script) + " " + shell_quote(test_case) + " " + shell_quote(url);
  if (!ca_file.empty()) command += " " + shell_quote(ca_file);
  return run_command_with_errors(command);
}
