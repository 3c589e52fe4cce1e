// websocket_echo.h: what the WebSocket tests share. The echo side, a
// callback for the engine that accepts upgrades on /ws (and, detached and
// accepted from another thread, on /later) and echoes each message as it
// came; the close codes its close events carried; and a raw client that
// speaks the handshake and hand-built frames on a plain socket.
#ifndef NET_CLIENT_TESTS_WEBSOCKET_ECHO_H
#define NET_CLIENT_TESTS_WEBSOCKET_ECHO_H

#include <string>
#include <vector>

#include "engine.h"

// The engine callback's WebSocket part: EVENT_NEW_REQUEST for /ws accepts
// with the subprotocol "echo" when the client offers it; /later is detached
// and accepted by a thread of its own. Each message goes back as it came;
// a text "close:CODE" or "close:CODE:REASON" closes with that code instead.
// The close event is recorded and the record released (unless
// websocket_echo_keep_records). Gives null for every other request and
// event, which the engine then serves itself.
void *websocket_echo_event(mg_event event, mg_connection *conn, mg_request_info *info);
// A callback of its own: websocket_echo_event, and EVENT_LOG consumed.
void *websocket_echo_callback(mg_event event, mg_connection *conn, mg_request_info *info);

// Forgets the close codes and the accepted connections recorded so far.
void websocket_echo_reset();
// With keep set, close events leave the records to the test, which
// releases them itself (mg_websocket_release) once it is done with them.
void websocket_echo_keep_records(bool keep);
// The codes of the close events, once count of them came (or after
// wait_ms with what came by then).
std::vector<int> websocket_close_codes(size_t count, int wait_ms = 10000);
// The connections accepted, once count of them were (or after wait_ms).
std::vector<mg_connection *> websocket_accepted(size_t count, int wait_ms = 10000);

// One frame as it travels: first byte (FIN, RSV, opcode) and payload.
struct WsFrame {
  int first = -1;
  std::string payload;
  int opcode() const { return first & 0x0f; }
  // A close frame's code, 1005 when it carries none.
  int close_code() const;
};

// A client frame: first byte as given, masked with a fixed key; a payload
// length of 126 or more uses the longer length forms.
std::string masked_frame(int first, const std::string &payload);
// The close frame's payload: the code in network order, then the reason.
std::string close_payload(int code, const std::string &reason = "");

// A raw WebSocket client on a blocking loopback socket.
class WsRawClient {
public:
  explicit WsRawClient(int port);
  ~WsRawClient();
  WsRawClient(const WsRawClient &) = delete;
  WsRawClient &operator=(const WsRawClient &) = delete;
  // Sends the handshake for path (extra: more bytes right behind the head,
  // as frames sent at once) and reads the 101's head; false unless a 101
  // with the right Sec-WebSocket-Accept came.
  bool open(const std::string &path = "/ws", const std::string &extra = "");
  bool send(const std::string &bytes);
  // The next frame, waiting up to wait_ms; false when none came (the
  // server closed, or the time passed).
  bool read_frame(WsFrame *frame, int wait_ms = 10000);
  // True when the server closes the socket within wait_ms (frames that
  // come first are skipped).
  bool closed_within(int wait_ms);
  int fd() const { return fd_; }

private:
  bool fill(int wait_ms);
  int fd_ = -1;
  std::string pending_;
};

// Runs a case of tests/support/websocket_client.py (Python websockets)
// against url; gives its output, which ends in "ok" when the case passed.
std::string run_websocket_client(const std::string &test_case, const std::string &url,
                                 const std::string &ca_file = "");

#endif
