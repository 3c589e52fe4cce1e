/*
 * The engine's parsers called in process, one table per parser: each row
 * names the case it proves, gives the input, and the text that the parser's
 * result renders to. A failing row shows both texts.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// Runs the engine's parsers in this process over tables of rows. A test hands each row to the
// parser, as a local copy where the parser takes writable text, renders the result as one string
// and compares it with the text in the row. Context and Connection supply the engine objects that
// map_path and check_acl ask for; the other parsers get plain buffers and records. The callback
// below gives a non-null answer to EVENT_LOG alone, which marks a message as handled. The date
// tests change TZ for the whole process and do not restore it.
void *quiet_callback(enum mg_event event, struct mg_connection *, struct mg_request_info *) {
  return event == EVENT_LOG ? (void *)1 : nullptr;
}

/* A context of the option pairs given and the defaults, with no listener and
 * no thread; its messages are consumed. */
struct Context {
  // Owned here and released by the destructor. A Connection made from it keeps only the pointer,
  // so it must be declared after its Context and so be destroyed first.
  struct mg_context *ctx;
  explicit Context(std::vector<const char *> options = {}) {
    // The engine finds the end of the list by this null pointer, so it must come last. Without
    // options the array holds the null alone, and the defaults apply.
    options.push_back(nullptr);
    ctx = new_context(quiet_callback, nullptr, options.data());
  }
  ~Context() { release_context(ctx); }
};

/* A connection of ctx, answering nothing: its request record is the input. */
struct Connection {
  struct mg_connection *conn;
  explicit Connection(struct mg_context *ctx) : conn(conn_alloc(0, 1)) { conn->context = ctx; }
  ~Connection() { conn_free(conn); }
};

// A std::string cannot be built from a null pointer. The marker also keeps an absent field apart
// from one that is present but empty.
std::string text_or_null(const char *s) { return s ? std::string(s) : std::string("(null)"); }

} // namespace

// A positive length counts the blank line that ends the head: "GET / HTTP/1.0" has 14 bytes, so
// two LFs make 16 and two CR LF pairs make 18. Bytes of the body are not counted.
TEST(Parse, HeaderBlockLength) {
  struct Case {
    const char *name;
    // A std::string, since the parser gets a pointer and a size and not a text that ends at its
    // zero byte.
    std::string input;
    // 0 asks for more input, -1 reports a malformed head, and a positive value is the offset at
    // which the body starts.
    int length;
  } cases[] = {
      {"head ends at LF LF", "GET / HTTP/1.0\n\nbody", 16},
      {"head ends at LF CR LF", "GET / HTTP/1.0\r\n\r\nbody", 18},
      {"lone CRs do not end a head", "GET / HTTP/1.0\r\r\r\r", 0},
      {"incomplete head waits", "GET / HTTP/1.0\r\nHost: a\r\n", 0},
      {"control byte in an incomplete head is malformed", std::string("GET /\x01 HTTP/1.0\r\n"),
       -1},
      {"DEL in an incomplete head is malformed", "GET /\x7f HTTP/1.0\r\n", -1},
      {"a complete head wins over an earlier control byte", "GET /\x01 HTTP/1.0\n\n", 17},
      {"bytes of 0x80 and above are text", "GET /\xc3\xa4 HTTP/1.0\n\n", 18},
      {"empty input is incomplete", "", 0},
  };
  // The order of the checks shows in two rows: the same control byte gives -1 while the end of the
  // head is missing, but 17 once the blank line is there.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(header_block_length(k.input.data(), (int)k.input.size()), k.length);
  }
}

/* The record as "method|uri|version" and "[name=value]" per header,
 * "refused" (a request line the engine does not serve) or "malformed" (a
 * head that a proxy in front could read another way). */
TEST(Parse, RequestLineAndHeaders) {
  struct Case {
    const char *name;
    const char *head;
    const char *parsed;
  } cases[] = {
      {"request line and headers", "GET /a?b HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
       "GET|/a?b|1.1[Host=x][Accept=*/*]"},
      {"leading blank lines are skipped", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", "GET|/|1.0"},
      {"blank runs between the parts", "PUT   /f   HTTP/1.1\n\n", "PUT|/f|1.1"},
      {"blanks after the colon are skipped, others kept", "GET / HTTP/1.1\r\nA:   v w \r\n\r\n",
       "GET|/|1.1[A=v w ]"},
      {"a header without a value", "GET / HTTP/1.1\r\nEmpty:\r\n\r\n", "GET|/|1.1[Empty=]"},
      {"every method of the table", "DELETE /x HTTP/1.1\r\n\r\n", "DELETE|/x|1.1"},
      {"CONNECT with its host and port", "CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT|h:443|1.1"},
      {"an unknown method is a request all the same", "PATCH / HTTP/1.1\r\n\r\n", "PATCH|/|1.1"},
      {"methods are case sensitive", "get / HTTP/1.1\r\n\r\n", "get|/|1.1"},
      {"a method that is no token is refused", "G(T / HTTP/1.1\r\n\r\n", "refused"},
      {"so is an empty one", " / HTTP/1.1\r\n\r\n", "refused"},
      {"a version without HTTP/ is refused", "GET / FTP/1.0\r\n\r\n", "refused"},
      {"a request line without a version is refused", "GET /\r\n\r\n", "refused"},
      {"bare LF line ends are fine", "GET / HTTP/1.1\nA: 1\n\n", "GET|/|1.1[A=1]"},
      {"a bare CR inside a header line", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", "malformed"},
      {"a bare CR ending the request line", "GET / HTTP/1.1\rA: 1\r\n\r\n", "malformed"},
      {"a blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", "malformed"},
      {"a tab before the colon", "GET / HTTP/1.1\r\nA\t: 1\r\n\r\n", "malformed"},
      {"a folded line", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", "malformed"},
      {"a line without a colon", "GET / HTTP/1.1\r\nNoColon\r\nA: 1\r\n\r\n", "malformed"},
      {"an empty name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", "malformed"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<char> buf(k.head, k.head + strlen(k.head) + 1);
    struct mg_request_info ri = {};
    int result = parse_request(buf.data(), &ri);
    std::string parsed = result == 0 ? "refused" : "malformed";
    if (result == 1) {
      parsed = std::string(ri.request_method) + "|" + ri.uri + "|" + ri.http_version;
      for (int i = 0; i < ri.header_count; i++)
        parsed += std::string("[") + ri.headers[i].name + "=" + ri.headers[i].value + "]";
    }
    EXPECT_EQ(parsed, k.parsed);
  }
}

/* What the request loop serves of a head: "uri host=H" (H the Host
 * header's value, "-" without one), "refused" or "malformed". */
TEST(Parse, RequestHeadChecks) {
  struct Case {
    const char *name;
    std::string head;
    const char *served;
    int proxy_port = 0;
  } cases[] = {
      {"a path and its host", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a host=h"},
      {"HTTP/1.1 needs a Host", "GET /a HTTP/1.1\r\n\r\n", "refused"},
      {"HTTP/1.0 does not", "GET /a HTTP/1.0\r\n\r\n", "/a host=-"},
      {"two Host headers", "GET /a HTTP/1.0\r\nHost: h\r\nHOST: h\r\n\r\n", "refused"},
      {"a Host with a path", "GET /a HTTP/1.1\r\nHost: h/x\r\n\r\n", "refused"},
      {"an empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", "/a host="},
      {"a zero byte in a value", std::string("GET /a HTTP/1.1\r\nHost: h\r\nX: \0\r\n\r\n", 34),
       "refused"},
      {"a tab in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: \t\r\n\r\n", "/a host=h"},
      {"a vertical tab before the request line", "\vGET /a HTTP/1.0\r\n\r\n", "refused"},
      {"the absolute form: its authority wins",
       "GET http://other:81/a?q HTTP/1.1\r\nHost: h\r\n\r\n", "/a?q host=other:81"},
      {"the scheme in any case, https too", "GET HTTPS://other/a HTTP/1.1\r\nHost: h\r\n\r\n",
       "/a host=other"},
      {"an empty path is /", "GET http://other HTTP/1.1\r\nHost: h\r\n\r\n", "/ host=other"},
      {"a query without a path", "GET http://other?q HTTP/1.1\r\nHost: h\r\n\r\n",
       "/?q host=other"},
      {"HTTP/1.0 without Host keeps none", "GET http://other/a HTTP/1.0\r\n\r\n", "/a host=-"},
      {"the absolute form still needs the Host of HTTP/1.1", "GET http://other/a HTTP/1.1\r\n\r\n",
       "refused"},
      {"no authority", "GET http:///a HTTP/1.1\r\nHost: h\r\n\r\n", "refused"},
      {"user information", "GET http://u@other/a HTTP/1.1\r\nHost: h\r\n\r\n", "refused"},
      {"another scheme", "GET ftp://other/a HTTP/1.1\r\nHost: h\r\n\r\n", "refused"},
      {"the authority form outside a proxy", "CONNECT other:443 HTTP/1.1\r\nHost: h\r\n\r\n",
       "refused"},
      {"a name without a slash", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", "refused"},
      {"* for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "* host=h"},
      {"* for anything else", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "refused"},
      {"a proxy takes the authority form", "CONNECT other:443 HTTP/1.1\r\nHost: h\r\n\r\n",
       "other:443 host=h", 1},
      {"a proxy keeps the absolute form", "GET http://other/a HTTP/1.1\r\nHost: h\r\n\r\n",
       "http://other/a host=h", 1},
      {"a proxy needs the Host of HTTP/1.1 too", "GET http://other/a HTTP/1.1\r\n\r\n", "refused",
       1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    struct mg_connection *conn = conn_alloc((int)k.head.size() + 1, 1);
    memcpy(conn->buffer, k.head.data(), k.head.size());
    conn->request_length = header_block_length(conn->buffer, (int)k.head.size());
    ASSERT_GT(conn->request_length, 0);
    conn->buffer[conn->request_length - 1] = '\0';
    conn->client.proxy_port = k.proxy_port;
    int result = parse_request_head(conn);
    std::string served = result == 0 ? "refused" : "malformed";
    if (result == 1) {
      const char *host = find_header(conn->request, "Host");
      served = std::string(conn->request->uri) + " host=" + (host ? host : "-");
    }
    EXPECT_EQ(served, k.served);
    conn_free(conn);
  }
}

// Too many ordinary headers are no error: the parse still gives 1 and the surplus is dropped. Only
// a framing header among the surplus turns the head into a malformed one.
TEST(Parse, HeaderCountStopsAtTheRecordsRoom) {
  std::string lines = "GET / HTTP/1.1\r\n";
  // Five more headers than the record can hold, named by their number from H0 on.
  for (int i = 0; i < MAX_HEADERS + 5; i++) lines += "H" + std::to_string(i) + ": v\r\n";
  // A separate string, because the parser may write into its input and lines is used again for the
  // second head.
  std::string head = lines + "\r\n";
  struct mg_request_info ri = {};
  ASSERT_EQ(parse_request(&head[0], &ri), 1);
  EXPECT_EQ(ri.header_count, MAX_HEADERS);
  // The last header kept has index MAX_HEADERS - 1, and counting starts at H0, so the name H63
  // holds for a MAX_HEADERS of 64. Changing the constant means changing this name.
  EXPECT_STREQ(ri.headers[MAX_HEADERS - 1].name, "H63");
  // A framing header the record has no room for would decide the body's
  // end unseen: such a head is malformed.
  head = lines + "Transfer-Encoding: chunked\r\n\r\n";
  // The record still holds the headers of the first head, so it is cleared before the second
  // parse.
  ri = {};
  EXPECT_EQ(parse_request(&head[0], &ri), -1);
}

/* What frames a parsed request's body: "length N", or the status it is
 * refused with. */
TEST(Parse, RequestFraming) {
  struct Case {
    const char *name;
    const char *headers;
    const char *framing;
  } cases[] = {
      {"no length", "Host: x\r\n", "length -1"},
      {"a plain decimal", "Content-Length: 42\r\n", "length 42"},
      {"blanks around it", "Content-Length:   42 \t\r\n", "length 42"},
      {"repeated with the same value", "Content-Length: 7\r\ncontent-length: 7\r\n", "length 7"},
      {"repeated with another value", "Content-Length: 7\r\nContent-Length: 8\r\n", "400"},
      {"letters after the digits", "Content-Length: 12abc\r\n", "400"},
      {"a sign", "Content-Length: -1\r\n", "400"},
      {"a list", "Content-Length: 1, 1\r\n", "400"},
      {"empty", "Content-Length:\r\n", "400"},
      {"beyond 64 bits", "Content-Length: 99999999999999999999\r\n", "413"},
      {"the largest 64-bit length", "Content-Length: 9223372036854775807\r\n",
       "length 9223372036854775807"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "chunked"},
      {"chunked in other case and blanks", "Transfer-Encoding:  Chunked \r\n", "chunked"},
      {"chunked beside a length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"a length after chunked", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400"},
      {"another coding", "Transfer-Encoding: gzip\r\n", "501"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "501"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string head = std::string("POST / HTTP/1.1\r\n") + k.headers + "\r\n";
    struct mg_request_info ri = {};
    ASSERT_EQ(parse_request(&head[0], &ri), 1);
    int64_t length = 0;
    int status = request_framing(&ri, &length);
    EXPECT_EQ(status != 0              ? std::to_string(status)
              : length == BODY_CHUNKED ? std::string("chunked")
                                       : "length " + std::to_string(length),
              k.framing);
  }
}

namespace {

const char *const chunked_result_names[] = {"more", "done", "error", "too large"};

/* Feeds input to a fresh decoder in pieces that end at each cut (and at the
 * end), each piece decoded in a buffer of its own, as a socket's reads
 * would arrive. Renders "<result> [body]", and for done the bytes left
 * after the body. */
std::string decode_chunked(const std::string &input, int64_t limit,
                           const std::vector<size_t> &cuts) {
  struct chunked_decoder d = {};
  d.limit = limit;
  std::string body, rest;
  int result = CHUNKED_MORE;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size() && result == CHUNKED_MORE; i++) {
    size_t to = i < cuts.size() ? cuts[i] : input.size();
    std::string piece = input.substr(from, to - from);
    int consumed = -1, produced = -1;
    result = chunked_decode(&d, &piece[0], (int)piece.size(), &consumed, &produced);
    EXPECT_TRUE(produced >= 0 && produced <= consumed && consumed <= (int)piece.size());
    EXPECT_TRUE(result == CHUNKED_DONE || consumed == (int)piece.size());
    body.append(piece, 0, (size_t)produced);
    if (result == CHUNKED_DONE) rest = piece.substr((size_t)consumed) + input.substr(to);
    from = to;
  }
  EXPECT_EQ(d.total, (int64_t)body.size());
  if (result != CHUNKED_MORE) {
    /* A finished decoder stays finished. */
    char more[] = "0\r\n\r\n";
    int consumed = -1, produced = -1;
    EXPECT_EQ(chunked_decode(&d, more, 5, &consumed, &produced), result);
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(consumed, result == CHUNKED_DONE ? 0 : 5);
  }
  std::string rendered = std::string(chunked_result_names[result]) + " [" + body + "]";
  return result == CHUNKED_DONE ? rendered + " rest [" + rest + "]" : rendered;
}

} // namespace

/* Each body decoded whole, one byte at a time and split in two at every
 * position: all must render the same. */
TEST(Parse, ChunkedBodies) {
  std::string long_ext(4096 - 4, 'e');     /* "1;" + ext + CRLF: the longest size line */
  std::string long_trailer(4096 - 6, 'v'); /* "A:" + value + CRLF CRLF: the longest section */
  struct Case {
    const char *name;
    std::string input;
    int64_t limit;
    std::string decoded;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 0, "done [hello] rest []"},
      {"chunks join", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", 0, "done [abcdef] rest []"},
      {"hex digits of either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 0,
       "done [0123456789abcdefghijk] rest []"},
      {"an empty body", "0\r\n\r\n", 0, "done [] rest []"},
      {"leading zeros", "0000000000000000000003\r\nabc\r\n000\r\n\r\n", 0, "done [abc] rest []"},
      {"data may hold line ends and a last chunk", "6\r\n0\r\n\r\n\n\r\n0\r\n\r\n", 0,
       "done [0\r\n\r\n\n] rest []"},
      {"what follows the body is left", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 0,
       "done [x] rest [GET / HTTP/1.1\r\n]"},
      {"an incomplete body asks for more", "5\r\nhel", 0, "more [hel]"},
      {"the line end after the last chunk is needed", "0\r\n\r", 0, "more []"},
      {"extensions are ignored", "3;name=value;flag\r\nabc\r\n0;last\r\n\r\n", 0,
       "done [abc] rest []"},
      {"blanks before an extension", "3 \t;a = b\r\nabc\r\n0\r\n\r\n", 0, "done [abc] rest []"},
      {"quoted extension values", "3;a=\"x; y=z\"\r\nabc\r\n0\r\n\r\n", 0, "done [abc] rest []"},
      {"a quoted string with an escaped quote", "3;a=\"x;\\\"y\";b\r\nabc\r\n0\r\n\r\n", 0,
       "done [abc] rest []"},
      {"bytes of 0x80 and above in an extension", "3;a=\xc3\xa4\r\nabc\r\n0\r\n\r\n", 0,
       "done [abc] rest []"},
      {"trailers are dropped", "3\r\nabc\r\n0\r\nA: b\r\nC-D:\r\nE:\tf g\r\n\r\nX", 0,
       "done [abc] rest [X]"},
      {"bare LF ends every line", "3\nabc\n0;e\nA: b\n\nX", 0, "done [abc] rest [X]"},
      {"the longest size line", "1;" + long_ext + "\r\nx\r\n0\r\n\r\n", 0, "done [x] rest []"},
      {"the longest trailer section", "0\r\nA:" + long_trailer + "\r\n\r\n", 0, "done [] rest []"},
      {"the largest size", "7fffffffffffffff\r\nab", 0, "more [ab]"},
      {"a body at the limit", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5, "done [abcde] rest []"},

      {"an empty size line", "\r\nabc\r\n0\r\n\r\n", 0, "error []"},
      {"a size that is no hex number", "g\r\n", 0, "error []"},
      {"a size with 0x", "0x5\r\nhello\r\n0\r\n\r\n", 0, "error []"},
      {"a size with a sign", "+5\r\nhello\r\n", 0, "error []"},
      {"a blank before the size", " 5\r\nhello\r\n", 0, "error []"},
      {"blanks after the size without an extension", "5 \r\nhello\r\n", 0, "error []"},
      {"a bare CR in a size line", "5\rhello\r\n", 0, "error []"},
      {"a control byte in an extension", "5;a\x01\r\nhello\r\n", 0, "error []"},
      {"a line end in a quoted string after an escaped quote",
       "3;a=\"x;y\\\"\r\n\"\r\nabc\r\n0\r\n\r\n", 0, "error []"},
      {"a quoted string left open", "5;a=\"b\r\nhello\r\n0\r\n\r\n", 0, "error []"},
      {"a size of 2^63", "8000000000000000\r\n", 0, "error []"},
      {"a size of 2^64", "10000000000000000\r\n", 0, "error []"},
      {"sizes that add up past 2^63", "1\r\nx\r\n7fffffffffffffff\r\n", 0, "error [x]"},
      {"a size line too long", "1;" + long_ext + "e\r\nx\r\n0\r\n\r\n", 0, "error []"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 0, "error [abc]"},
      {"a CR after data without its LF", "3\r\nabc\rX0\r\n\r\n", 0, "error [abc]"},
      {"a trailer without a colon", "0\r\nA b\r\n\r\n", 0, "error []"},
      {"a trailer name with a blank", "0\r\nA b: c\r\n\r\n", 0, "error []"},
      {"a folded trailer line", "0\r\nA: b\r\n c\r\n\r\n", 0, "error []"},
      {"a trailer without a name", "0\r\n: b\r\n\r\n", 0, "error []"},
      {"a bare CR in a trailer", "0\r\nA: b\rc\r\n\r\n", 0, "error []"},
      {"a control byte in a trailer", "0\r\nA: \x7f\r\n\r\n", 0, "error []"},
      {"a trailer section too long", "0\r\nA:" + long_trailer + "v\r\n\r\n", 0, "error []"},
      {"a CR without LF at the end", "0\r\n\rX", 0, "error []"},
      {"a chunk past the limit", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, "too large [abc]"},
      {"a first chunk past the limit", "6\r\nabcdef\r\n", 5, "too large []"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(decode_chunked(k.input, k.limit, {}), k.decoded);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < k.input.size(); i++) every_byte.push_back(i);
    EXPECT_EQ(decode_chunked(k.input, k.limit, every_byte), k.decoded);
    for (size_t at = 0; at <= k.input.size(); at++) {
      SCOPED_TRACE("split at " + std::to_string(at));
      EXPECT_EQ(decode_chunked(k.input, k.limit, {at}), k.decoded);
    }
  }
}

/* The prepared uri, and "?" plus the query when there is one, or
 * "refused". */
TEST(Parse, PrepareUri) {
  struct Case {
    const char *name;
    const char *target;
    const char *prepared;
  } cases[] = {
      {"the query is cut off", "/a/b?x=1&y", "/a/b?x=1&y"},
      {"an empty query is kept as empty", "/a?", "/a?"},
      {"percent escapes are decoded", "/a%20b%2Fc", "/a b/c"},
      {"escapes in the query stay encoded", "/a?q=%20", "/a?q=%20"},
      {"a bad escape stays as written", "/a%zzb%4", "/a%zzb%4"},
      {"a decoded zero byte refuses the uri", "/a.txt%00.html", "refused"},
      {"so do other decoded control bytes", "/a%01b", "refused"},
      {"a decoded tab", "/a%09b", "refused"},
      {"a decoded DEL", "/a%7Fb", "refused"},
      {"bytes from 0x80 are names", "/%C3%A4", "/\xc3\xa4"},
      {"separator runs collapse", "//a///b\\\\c", "/a/b\\c"},
      {"a dot pair takes the segment before it", "/a/b/../c", "/a/c"},
      {"an encoded dot pair too", "/a/%2e%2E/b", "/b"},
      {"a dot pair behind an encoded separator", "/a/..%2fb", "/b"},
      {"backslashes separate too", "/a\\..\\b", "/b"},
      {"a dot pair at the end leaves the folder", "/a/b/..", "/a/"},
      {"a single dot goes", "/./a/.", "/a/"},
      {"dot pairs may reach the root", "/a/../", "/"},
      {"a dot pair above the root refuses the uri", "/a/../../b", "refused"},
      {"so does one at the root", "/..", "refused"},
      {"behind separators and dots", "//.\\..", "refused"},
      {"dot pairs in a name stay", "/a..b/c..", "/a..b/c.."},
      {"three dots are a name", "/.../a", "/.../a"},
      {"the fragment is cut", "/a#x?y/../..", "/a"},
      {"the fragment after the query too", "/a?q#x", "/a?q"},
      {"an encoded # is part of a name", "/a%23b", "/a#b"},
      {"the target *", "*", "*"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string uri = k.target;
    struct mg_request_info ri = {};
    ri.uri = &uri[0];
    std::string prepared = "refused";
    if (prepare_uri(&ri)) {
      prepared = ri.uri;
      if (ri.query_string != nullptr) prepared += std::string("?") + ri.query_string;
    }
    EXPECT_EQ(prepared, k.prepared);
  }
}

/* The mapped path, or "cut" when it did not fit. */
TEST(Parse, MapPath) {
  struct Case {
    const char *name;
    const char *document_root;
    std::string uri;
    std::string path;
  } cases[] = {
      {"below the root", "/srv/www", "/a/b.txt", "/srv/www/a/b.txt"},
      {"a root ending in a separator", "/srv/www/", "/a", "/srv/www/a"},
      {"backslashes become slashes", "C:\\www", "/a\\b", "C:/www/a/b"},
      {"an alias takes its prefix", "/srv/www,/img=/srv/pics", "/img/x.png", "/srv/pics/x.png"},
      {"an alias names its directory itself", "/srv/www,/img=/srv/pics", "/img", "/srv/pics"},
      {"an alias prefix is not a name prefix", "/srv/www,/img=/srv/pics", "/imgx", "/srv/www/imgx"},
      {"an alias prefix ending in a separator", "/srv/www,/img/=/srv/pics", "/img/x",
       "/srv/pics/x"},
      {"the target * stays inside the root", "/srv/www", "*", "/srv/www/*"},
      {"an alias without = is skipped", "/srv/www,/img", "/img/x", "/srv/www/img/x"},
      {"a path that does not fit is cut", "/srv", "/" + std::string(PATH_SIZE, 'a'), "cut"},
      {"a long path that fits is whole", "/srv", "/" + std::string(300, 'a'),
       "/srv/" + std::string(300, 'a')},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Context c({"document_root", k.document_root});
    Connection conn(c.ctx);
    std::string uri = k.uri;
    conn.conn->request->uri = &uri[0];
    char path[PATH_SIZE];
    std::string mapped = map_path(conn.conn, path) ? std::string(path) : "cut";
    EXPECT_EQ(mapped, k.path);
  }
}

/* "status offset+length" for a file of size bytes. */
TEST(Parse, ByteRanges) {
  struct Case {
    const char *name;
    const char *header;
    const char *range;
    int64_t size = 1000;
  } cases[] = {
      {"no header gives the whole file", nullptr, "200 0+1000"},
      {"first and last position", "bytes=10-19", "206 10+10"},
      {"open end runs to the end", "bytes=990-", "206 990+10"},
      {"a last position past the end is cut", "bytes=900-5000", "206 900+100"},
      {"the last N bytes", "bytes=-100", "206 900+100"},
      {"more last bytes than the file has", "bytes=-5000", "206 0+1000"},
      {"the last 0 bytes are unsatisfiable", "bytes=-0", "416 0+0"},
      {"so are they behind a blank", "bytes= -0", "416 0+0"},
      {"a first position at the end is unsatisfiable", "bytes=1000-", "416 0+0"},
      {"a last before the first ignores the header", "bytes=20-10", "200 0+1000"},
      {"another unit ignores the header", "items=1-2", "200 0+1000"},
      {"a header without numbers ignores it", "bytes=", "200 0+1000"},
      {"the last byte of an empty file is unsatisfiable", "bytes=-1", "416 0+0", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    struct byte_range r = choose_range(k.header, k.size);
    EXPECT_EQ(std::to_string(r.status) + " " + std::to_string(r.offset) + "+" +
                  std::to_string(r.length),
              k.range);
  }
}

/* Seconds since 1970, read as GMT whatever the zone (here west of UTC). */
TEST(Parse, HttpDates) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  struct Case {
    const char *name;
    const char *text;
    int64_t when;
  } cases[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"the zone is ignored", "Sun, 06 Nov 1994 08:49:37 CET", 784111777},
      {"day month year", "06 Nov 1994 08:49:37", 784111777},
      {"dashes", "06-Nov-1994 08:49:37", 784111777},
      {"slashes", "06/Nov/1994 08:49:37", 784111777},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
      {"asctime with a two-digit day", "Thu Nov 10 08:49:37 1994", 784457377},
      {"a two-digit year near now is this century", "06 Nov 04 08:49:37", 1099730977},
      {"one over 50 years ahead is the last", "06 Nov 94 08:49:37", 784111777},
      {"an unknown month reads as day 0 of 2000", "06 Foo 1994 08:49:37", 946598400},
      {"no date at all reads as day 0 of 2000", "yesterday", 946598400},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(parse_http_date(k.text), k.when);
  }

  // RFC 9110 5.6.7: a two-digit year up to 50 years ahead is ahead, one
  // further ahead is of the century before.
  time_t now = time(nullptr);
  struct tm today;
  gmtime_r(&now, &today);
  int year = today.tm_year + 1900;
  for (int full : {year + 50, year + 51 - 100, year - 1, year}) {
    SCOPED_TRACE(full);
    char text[64];
    snprintf(text, sizeof text, "Sunday, 01-Jan-%02d 00:00:00 GMT", full % 100);
    struct tm want = {};
    want.tm_mday = 1;
    want.tm_year = full - 1900;
    EXPECT_EQ(parse_http_date(text), (int64_t)timegm(&want));
  }
}

/* The engine's own date form, IMF-fixdate in GMT whatever the zone, which
 * the parser must read back. */
TEST(Parse, WrittenDates) {
  // Set again although the test above does the same, so this test also holds when it runs alone or
  // first.
  setenv("TZ", "America/New_York", 1);
  tzset();
  struct Case {
    const char *name;
    int64_t when;
    const char *text;
  } cases[] = {
      {"the epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"a day with one digit is padded", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"a leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh cache for each row, so no text of an earlier row can be given back. It must live as
    // long as text, which may point into it.
    struct date_text cache = {};
    const char *text = http_date(&cache, k.when);
    EXPECT_STREQ(text, k.text);
    // Reading back the engine's own text must give the same second, so a change to the written
    // form has to keep to what parse_http_date accepts.
    EXPECT_EQ(parse_http_date(text), k.when);
  }
}

/* 1 allowed, 0 refused, -1 syntax error, for a client at 10.1.2.3. */
TEST(Parse, AccessControlList) {
  struct Case {
    const char *name;
    const char *list;
    int decision;
  } cases[] = {
      {"no entry refuses", "", 0},
      {"a matching + entry allows", "+10.1.2.3", 1},
      {"a subnet matches", "+10.1.0.0/16", 1},
      {"another subnet does not", "+10.2.0.0/16", 0},
      {"the last matching entry decides", "+0.0.0.0/0,-10.1.2.3", 0},
      {"a later match overrides a refusal", "-0.0.0.0/0,+10.0.0.0/8", 1},
      {"mask 0 matches every address", "+0.0.0.0/0", 1},
      {"empty entries count as absent", ",,+10.1.2.3,", 1},
      {"blanks before numbers are skipped", "+ 10. 1. 2. 3", 1},
      {"a missing flag is a syntax error", "10.1.2.3", -1},
      {"a wrong flag is a syntax error", "*10.1.2.3", -1},
      {"three parts are a syntax error", "+10.1.2", -1},
      {"a part above 255 is a syntax error", "+10.1.2.256", -1},
      {"a mask above 32 is a syntax error", "+10.1.2.3/33", -1},
      {"an error anywhere refuses the whole list", "+10.1.2.3,-x", -1},
  };
  // One context serves every row, because the list is passed as an argument and not read from the
  // options.
  Context c;
  struct socket_address client = {};
  client.sin.sin_family = AF_INET;
  client.sin.sin_addr.s_addr = htonl(0x0a010203);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(check_acl(c.ctx, &client, k.list), k.decision);
  }
}

/* "address:port" plus " ssl" or " proxy", or "invalid", for the first entry
 * of the list. */
TEST(Parse, PortSpecs) {
  // The letter behind the digits picks the kind of port. The rows differ in what may follow it:
  // text after "p" is accepted, while "80x" is invalid.
  struct Case {
    const char *name;
    const char *entry;
    const char *spec;
  } cases[] = {
      {"a port alone binds every address", "8080", "0.0.0.0:8080"},
      {"an address and a port", "127.0.0.1:80", "127.0.0.1:80"},
      {"s marks an SSL port", "443s", "0.0.0.0:443 ssl"},
      {"p marks a proxy port", "127.0.0.1:3128p", "127.0.0.1:3128 proxy"},
      {"anything may follow p", "3128pxyz", "0.0.0.0:3128 proxy"},
      {"the port is taken modulo 2^16", "65537", "0.0.0.0:1"},
      {"a port followed by junk is invalid", "80x", "invalid"},
      {"no port is invalid", "127.0.0.1:", "invalid"},
      {"no digits are invalid", "http", "invalid"},
      {"an address without a port is invalid", "127.0.0.1", "invalid"},
      {"an entry ends at its comma", "80,90", "0.0.0.0:80"},
      {"junk before the comma is invalid", "80x,90", "invalid"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The parser gets two ends: that of the entry and that of the whole list. For "80,90" the
    // entry ends at offset 2 and the list at offset 5.
    const char *list_end = k.entry + strlen(k.entry);
    // strcspn gives the offset of the first comma, or the full length when there is none, so for a
    // single entry both ends are the same.
    const char *end = k.entry + strcspn(k.entry, ",");
    struct port_spec spec = {};
    std::string parsed = "invalid";
    if (parse_port_spec(k.entry, end, list_end, &spec)) {
      // spec.address is in host order, and inet_ntoa expects network order.
      struct in_addr a = {htonl(spec.address)};
      // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied
      // into a string at once.
      parsed = std::string(inet_ntoa(a)) + ":" + std::to_string(spec.port) +
               (spec.ssl ? " ssl" : "") + (spec.proxy ? " proxy" : "");
    }
    EXPECT_EQ(parsed, k.spec);
  }
}

/* The fields found, as "user uri nonce nc cnonce qop response". */
TEST(Parse, DigestHeader) {
  // The realm in the first row is parsed over but not rendered. A user name is the one field that
  // must be there: the row with only a uri and a nonce is refused, while a name alone is enough.
  struct Case {
    const char *name;
    const char *params;
    const char *fields;
  } cases[] = {
      {"quoted and token values",
       "username=\"alice\", realm=\"r\", nonce=\"12\", uri=\"/a\", cnonce=\"c\", nc=00000001, "
       "qop=auth, response=\"ff\"",
       "alice /a 12 00000001 c auth ff"},
      {"an escaped quote is part of the value", "username=\"a\\\"b\"",
       "a\"b (null) (null) (null) "
       "(null) (null) (null)"},
      {"commas inside quotes are kept", "username=\"a,b\", uri=\"/x,y\"",
       "a,b /x,y (null) (null) (null) (null) (null)"},
      {"parameters without commas between them", "username=\"u\" uri=\"/p\"",
       "u /p (null) (null) (null) (null) (null)"},
      {"unknown names are skipped", "foo=\"bar\", username=u",
       "u (null) (null) (null) (null) "
       "(null) (null)"},
      {"names are case sensitive", "Username=\"u\"", "refused"},
      {"no user name is refused", "uri=\"/a\", nonce=\"1\"", "refused"},
      {"an empty header is refused", "", "refused"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The parser wants writable text; the copy has to outlive cred, whose fields are read below.
    std::vector<char> buf(k.params, k.params + strlen(k.params) + 1);
    // Nothing is set here, so the fields may be read only after the parser accepted the header.
    struct digest_credentials cred;
    std::string fields = "refused";
    if (parse_digest_params(buf.data(), &cred)) {
      fields = text_or_null(cred.user);
      // The order of this list is the order of the words in each row's text after the user name;
      // both must change together.
      for (const char *f : {cred.uri, cred.nonce, cred.nc, cred.cnonce, cred.qop, cred.response})
        fields += " " + text_or_null(f);
    }
    EXPECT_EQ(fields, k.fields);
  }
}

/* The value and the rest of the text after it, or "none"; the scan ends at
 * the first `length` bytes (all when negative). */
TEST(Parse, DecimalScanning) {
  // The cursor is left on the first byte that is not part of the number, so the rest of the text
  // shows how much was consumed. Twenty nines give 999999999999 with nothing left: the value stops
  // growing, but the cursor still passes all the digits.
  struct Case {
    const char *name;
    const char *text;
    const char *scanned;
    // Negative means up to the zero byte; only the last row sets a shorter limit.
    int length = -1;
  } cases[] = {
      {"digits", "123", "123|"},
      {"digits stop at the first other byte", "12.5", "12|.5"},
      {"blanks before the number are skipped", "  \t42x", "42|x"},
      {"a plus sign", "+7", "7|"},
      {"a minus sign", "-7,", "-7|,"},
      {"a sign needs a digit", "-", "none"},
      {"a blank after the sign is no number", "- 7", "none"},
      {"no digit", "abc", "none"},
      {"empty text", "", "none"},
      {"numbers beyond 10^12 stay far out of range", "99999999999999999999", "999999999999|"},
      {"the scan stops at the end given, not at the zero byte", "12345", "12|345", 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const char *cursor = k.text;
    long long value = 0;
    std::string scanned = "none";
    // For the row with length 2 the end lies behind "12", so the scan gives 12 and leaves "345",
    // although more digits follow in memory.
    const char *end = k.text + (k.length < 0 ? strlen(k.text) : (size_t)k.length);
    // The cursor and the value are rendered only on success; a failed scan leaves the text at
    // "none".
    if (scan_decimal(&cursor, end, &value)) scanned = std::to_string(value) + "|" + cursor;
    EXPECT_EQ(scanned, k.scanned);
  }
}

/* "host port path" for absolute targets, "host port" for CONNECT, or "none". */
TEST(Parse, ProxyTargets) {
  // Two parsers share the table, chosen by tunnel. They treat a bad port differently: "h:70000/a"
  // keeps ":70000" as part of the host and falls back to port 80, while a tunnel target must have
  // a port that is valid.
  struct Case {
    const char *name;
    const char *target;
    int tunnel;
    const char *parsed;
  } cases[] = {
      {"an absolute URI", "http://example.com:8080/a?b", 0, "example.com 8080 /a?b"},
      {"port 80 without one", "http://example.com/", 0, "example.com 80 /"},
      {"the scheme may be left out", "example.com/x", 0, "example.com 80 /x"},
      {"a path is needed", "http://example.com", 0, "none"},
      {"a host is needed", "http:///a", 0, "none"},
      {"a port out of range is part of the host", "h:70000/a", 0, "h:70000 80 /a"},
      {"a tunnel target", "example.com:443", 1, "example.com 443"},
      {"a tunnel needs a port", "example.com", 1, "none"},
      {"a tunnel port of 0 is refused", "example.com:0", 1, "none"},
      {"a tunnel target has no path", "example.com:443/", 1, "none"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Without an initial value, and so read only after one of the two parsers has succeeded.
    char host[HOST_SIZE];
    int port = 0;
    std::string parsed = "none";
    if (k.tunnel) {
      if (parse_tunnel_target(k.target, host, &port))
        parsed = std::string(host) + " " + std::to_string(port);
    } else {
      int offset = parse_proxy_target(k.target, host, &port);
      if (offset > 0)
        parsed = std::string(host) + " " + std::to_string(port) + " " + (k.target + offset);
    }
    EXPECT_EQ(parsed, k.parsed);
  }
}

/* The reply head's bound: a line goes in whole or not at all, also behind a
 * line that filled the head to its last free bytes (where the room left is
 * negative), and the head always ends with its empty line. Each row: the
 * length of a filler line that leaves `left` bytes of room, then a line of
 * `length` bytes, and whether it went in. */
TEST(Parse, ReplyHeadLines) {
  Context c;
  Connection conn(c.ctx);
  struct Case {
    const char *name;
    int left, length;
    bool added;
  } cases[] = {
      {"a line that fits exactly", 100, 100, true},
      {"a byte too long", 100, 101, false},
      {"no room: only an empty line fits", 0, 0, true},
      {"no room for a short line", 0, 10, false},
      {"behind a line that filled the head", -2, 10, false},
      {"an overlong line behind a full head", -2, 3000, false},
      {"not even an empty line behind a full head", -2, 0, false},
      {"a line far beyond the head", REPLY_HEAD_SIZE, 2 * REPLY_HEAD_SIZE, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    struct reply_head head;
    reply_start(&head, conn.conn, 200, "OK");
    int filler = REPLY_HEAD_SIZE - 4 - head.length - k.left - 2;
    if (filler >= 3) {
      EXPECT_EQ(reply_header(&head, "F: %s", std::string(filler - 3, 'f').c_str()), 1);
    }
    int before = head.length;
    std::string line(k.length, 'v');
    EXPECT_EQ(reply_header(&head, "%s", line.c_str()), k.added ? 1 : 0);
    EXPECT_EQ(head.length, before + (k.added ? k.length + 2 : 0));
    reply_end(&head);
    EXPECT_LE(head.length, REPLY_HEAD_SIZE);
    EXPECT_EQ(std::string(head.text + head.length - 4, 4), "\r\n\r\n");
  }
}
