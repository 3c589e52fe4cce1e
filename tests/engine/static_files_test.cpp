// static_files_test.cpp: ranges, conditional requests, HEAD, MIME types and
// entity tags, large files fetched by real clients (curl, Python), and a page
// of modules and WebAssembly that headless Chromium runs.
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine_fixture.h"

class StaticFilesTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (int i = 0; i < 1000; i++) thousand_ += (char)('a' + i % 26);
    write_file("k.txt", thousand_);
  }
  std::string thousand_;
};

TEST_F(StaticFilesTest, RangeTable) {
  ASSERT_TRUE(start());
  struct Case {
    const char *range;
    int status;
    const char *content_range; // null: no such header
    int first, length;         // the body's slice of the file
  } cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100}, // last cut to the end
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100}, // the last 100 bytes
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-0", 416, "bytes */1000", 0, 0}, // no bytes at all
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 200, nullptr, 0, 1000}, // last before first: ignored
      {"bytes=x", 200, nullptr, 0, 1000},
      {"items=1-2", 200, nullptr, 0, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = get("/k.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range ? c.content_range : "");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.body, thousand_.substr((size_t)c.first, (size_t)c.length));
  }
}

TEST_F(StaticFilesTest, IfModifiedSince) {
  ASSERT_TRUE(start());
  Reply first = get("/k.txt");
  std::string modified = first.header("last-modified");
  ASSERT_FALSE(modified.empty());
  Reply again = get("/k.txt", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.has("content-length")); // a 304 has no body headers
  EXPECT_EQ(again.body, "");

  set_mtime("k.txt", 946684800 + 86400); // 2000-01-02, after the fallback date
  struct Case {
    const char *since;
    int status;
  } cases[] = {
      {"garbage", 200},
      {"Sun, 01 Jan 2099 00:00:00 GMT", 304},
      {"01/Jan/2099 00:00:00", 304},
      {"01-Jan-2099 00:00:00", 304},
      {"01 jan 2099 00:00:00", 200}, // month names are case-sensitive
      {"Sat, 01 Jan 2000 00:00:00 GMT", 200},
      {"", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(get("/k.txt", std::string("If-Modified-Since: ") + c.since + "\r\n").status,
              c.status);
  }
}

TEST_F(StaticFilesTest, HeadSendsTheHeaderOfGetWithoutTheBody) {
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  Client c(port_);
  Reply get_reply, head_reply, after;
  ASSERT_TRUE(c.send("GET /k.txt HTTP/1.1\r\nHost: t\r\n\r\nHEAD /k.txt HTTP/1.1\r\nHost: "
                     "t\r\n\r\nGET /missing HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_reply(&get_reply));
  ASSERT_TRUE(c.read_reply(&head_reply, true));
  ASSERT_TRUE(c.read_reply(&after));
  EXPECT_EQ(head_reply.status, 200);
  EXPECT_EQ(head_reply.header("content-length"), "1000");
  for (const char *name :
       {"last-modified", "etag", "content-type", "accept-ranges", "connection"}) {
    EXPECT_EQ(head_reply.header(name), get_reply.header(name)) << name;
  }
  EXPECT_EQ(after.status, 404); // nothing of a body came between the replies
  // HEAD of a missing file: the error reply's header, no body.
  ASSERT_TRUE(
      c.send("HEAD /missing HTTP/1.1\r\nHost: t\r\n\r\nGET /k.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_reply(&head_reply, true));
  EXPECT_EQ(head_reply.status, 404);
  EXPECT_EQ(head_reply.header("content-length"), "35");
  ASSERT_TRUE(c.read_reply(&after));
  EXPECT_EQ(after.body, thousand_);
}

// A sysfs file claims 4096 bytes and holds a few: the reply cannot carry the
// length it announced, so the kept connection must end behind it.
TEST_F(StaticFilesTest, ABodyShorterThanAnnouncedEndsTheConnection) {
  const char *nominal = "/sys/devices/system/cpu/online";
  if (!file_exists(nominal)) GTEST_SKIP() << nominal << " is missing";
  ASSERT_EQ(symlink(nominal, path_of("short.txt").c_str()), 0);
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  Client c(port_);
  ASSERT_TRUE(c.send("GET /short.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
  struct timeval wait = {3, 0}; // an engine that keeps the connection fails sooner
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string all = c.read_all();
  EXPECT_TRUE(c.peer_closed(0)); // closed, not merely silent
  Reply r = parse_reply(all);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "4096");
  EXPECT_EQ(r.body, read_file(nominal));
}

TEST_F(StaticFilesTest, MimeTypesAndEntityTags) {
  write_file("tag.bin", std::string(4096, 't'));
  set_mtime("tag.bin", 255);
  struct Case {
    const char *file, *type;
  } cases[] = {
      {"x.JPG", "image/jpeg"},
      {"jpg", "text/plain"},
      {"a.css", "text/css"},
      {"a.tar.gz", "application/x-gunzip"},
      {"a.unknown", "text/plain"},
      {"dot.d/plain", "text/plain"}, // a dot in a folder's name is no extension
      {"a.html", "text/html"},
      {"a.zip", "application/x-zip-compressed"},
      // What browsers expect of today's web: modules and WebAssembly run
      // only under these types.
      {"m.mjs", "text/javascript"},
      {"a.JS", "text/javascript"},
      {"m.wasm", "application/wasm"},
      {"d.json", "application/json"},
      {"a.js.map", "application/json"},
      {"app.webmanifest", "application/manifest+json"},
      {"i.webp", "image/webp"},
      {"i.avif", "image/avif"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.otf", "font/otf"},
      {"f.ttf", "font/ttf"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"s.ogg", "audio/ogg"},
      {"s.opus", "audio/ogg"},
      {"s.m4a", "audio/mp4"},
      {"t.csv", "text/csv"},
      {"README.md", "text/markdown"},
  };
  for (const Case &c : cases) write_file(c.file, "x");
  ASSERT_TRUE(start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(get(std::string("/") + c.file).header("content-type"), c.type);
  }
  Reply tag = get("/tag.bin");
  EXPECT_EQ(tag.header("etag"), "\"ff.1000\"");
  EXPECT_EQ(tag.header("accept-ranges"), "bytes");
  stop();
  ASSERT_TRUE(start({"extra_mime_types", ".jpg=image/pjpeg,.CSS=text/x-css,.mjs=text/x-mine"}));
  EXPECT_EQ(get("/x.JPG").header("content-type"), "image/pjpeg");
  EXPECT_EQ(get("/m.mjs").header("content-type"), "text/x-mine");
  EXPECT_EQ(get("/a.css").header("content-type"), "text/x-css");
}

// Headless Chromium runs an ES module (with an import) and compiles a
// streamed WebAssembly module, both only under the types it expects.
TEST_F(StaticFilesTest, ChromiumRunsModulesAndWebAssembly) {
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  write_file("app/index.html",
             "<!doctype html><html><body><p id=\"m\">module not run</p>"
             "<p id=\"w\">wasm not run</p><script type=\"module\" src=\"m.mjs\"></script>"
             "<script>WebAssembly.instantiateStreaming(fetch('m.wasm')).then("
             "r => { document.getElementById('w').textContent = 'wasm ' + "
             "r.instance.exports.answer(); },"
             "e => { document.getElementById('w').textContent = 'wasm failed: ' + e; });"
             "</script></body></html>");
  write_file("app/m.mjs", "import {word} from './dep.mjs';\n"
                          "document.getElementById('m').textContent = 'module ' + word;\n");
  write_file("app/dep.mjs", "export const word = 'ran';\n");
  // A module exporting answer(), a function of no arguments giving 42.
  const unsigned char wasm[] = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,                       // magic, version 1
      0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f,                             // type 0: () -> i32
      0x03, 0x02, 0x01, 0x00,                                               // function 0 of type 0
      0x07, 0x0a, 0x01, 0x06, 'a',  'n',  's',  'w',  'e', 'r', 0x00, 0x00, // export "answer"
      0x0a, 0x06, 0x01, 0x04, 0x00, 0x41, 0x2a, 0x0b,                       // body: i32.const 42
  };
  write_file("app/m.wasm", std::string((const char *)wasm, sizeof wasm));
  ASSERT_TRUE(start());
  int status = -1;
  std::string dom =
      chromium_dom(browser, url("/app/index.html"), base_ + "/chromium-profile", &status);
  ASSERT_EQ(status, 0) << dom;
  EXPECT_NE(dom.find("<p id=\"m\">module ran</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p id=\"w\">wasm 42</p>"), std::string::npos) << dom;
}

TEST_F(StaticFilesTest, RealClientsFetchLargeAndSmallFiles) {
  std::string big(10 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char &c : big) c = (char)(random() & 0xff);
  write_file("big.bin", big);
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);

  int status = -1;
  std::string out = base_ + "/curl.out";
  std::string written =
      run_command("curl --noproxy '*' -s -o '" + out + "' -w '%{http_code} %{size_download}' " +
                      url + "/big.bin " + url + "/k.txt -o '" + base_ + "/k.out'",
                  &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, "200 10485760200 1000");
  EXPECT_TRUE(read_file(out) == big);
  EXPECT_EQ(read_file(base_ + "/k.out"), thousand_);

  // Python's http.client over one kept-alive connection: GET, HEAD, a range.
  std::string script =
      "import http.client, hashlib, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
      "c.request('GET', '/big.bin'); r = c.getresponse(); b = r.read()\n"
      "print(r.status, len(b), hashlib.md5(b).hexdigest())\n"
      "c.request('HEAD', '/big.bin'); r = c.getresponse(); r.read()\n"
      "print(r.status, r.getheader('Content-Length'))\n"
      "c.request('GET', '/big.bin', headers={'Range': 'bytes=5000000-5000099'})\n"
      "r = c.getresponse(); b = r.read()\n"
      "print(r.status, r.getheader('Content-Range'), hashlib.md5(b).hexdigest())\n"
      "c.request('GET', '/k.txt'); r = c.getresponse(); print(r.status, r.read()[:3])\n";
  std::ofstream(base_ + "/client.py") << script;
  std::string md5_all = run_command("md5sum < '" + path_of("big.bin") + "' | cut -d' ' -f1");
  std::string md5_range = run_command("tail -c +5000001 '" + path_of("big.bin") +
                                      "' | head -c 100 | md5sum | cut -d' ' -f1");
  std::string lines =
      run_command(python() + " '" + base_ + "/client.py' " + std::to_string(port_), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, "200 10485760 " + md5_all + "200 10485760\n206 bytes 5000000-5000099/10485760 " +
                       md5_range + "200 b'abc'\n");
}

// HTTP dates are IMF-fixdates in GMT, whatever the server's time zone, and
// If-Modified-Since is read as GMT: a client west of UTC that sends a date
// one second before the file changed gets the file, not a 304.
TEST_F(StaticFilesTest, DatesAreGmtWhateverTheZone) {
  set_mtime("k.txt", 784111777); // Sun, 06 Nov 1994 08:49:37 GMT
  const char *saved = getenv("TZ");
  std::string old_tz = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  ASSERT_TRUE(start());
  struct Case {
    const char *name;
    const char *since; // null: none sent
    int status;
  } cases[] = {
      {"Last-Modified read back is not modified", "Sun, 06 Nov 1994 08:49:37 GMT", 304},
      {"one second before the change is modified", "Sun, 06 Nov 1994 08:49:36 GMT", 200},
      {"local time west of UTC is no HTTP date", "Sun, 06 Nov 1994 03:49:37 EST", 200},
      {"no condition", nullptr, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("/k.txt", c.since ? std::string("If-Modified-Since: ") + c.since + "\r\n" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_TRUE(
        std::regex_match(r.header("date"), std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                      "\\d\\d:\\d\\d:\\d\\d GMT")))
        << r.header("date");
  }
  // Python's own HTTP-date reader agrees on both headers.
  int status = -1;
  std::string out = run_command(
      python() + " -c " +
          shell_quote(
              "import sys, urllib.request, email.utils\n"
              "h = urllib.request.urlopen(sys.argv[1]).headers\n"
              "print(int(email.utils.parsedate_to_datetime(h['Last-Modified']).timestamp()),"
              " email.utils.parsedate_to_datetime(h['Date']).tzname())\n") +
          " " + url("/k.txt"),
      &status);
  EXPECT_EQ(out, "784111777 UTC\n");
  if (saved)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Validators (RFC 9110 13): If-Unmodified-Since refuses a changed file
// first, If-None-Match decides before If-Modified-Since, dates come in all
// three HTTP-date forms, and If-Range keeps a resumed download from
// splicing two versions of a file.
TEST_F(StaticFilesTest, ValidatorTable) {
  set_mtime("k.txt", 784111777);
  ASSERT_TRUE(start());
  const std::string tag = get("/k.txt").header("etag");
  ASSERT_EQ(tag, "\"2ebc98a1.3e8\""); // mtime and size in hexadecimal
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    const char *name;
    std::string headers;
    int status;
  } cases[] = {
      {"matching tag", "If-None-Match: " + tag + "\r\n", 304},
      {"matching tag in a list", "If-None-Match: \"x\", " + tag + " , \"y\"\r\n", 304},
      {"weak form of the tag matches weakly", "If-None-Match: W/" + tag + "\r\n", 304},
      {"any tag", "If-None-Match: *\r\n", 304},
      {"other tag", "If-None-Match: \"other\"\r\n", 200},
      {"other tag beats a later date",
       "If-None-Match: \"other\"\r\nIf-Modified-Since: " + later + "\r\n", 200},
      {"matching tag beats an older date",
       "If-None-Match: " + tag + "\r\nIf-Modified-Since: Sat, 01 Jan 1994 00:00:00 GMT\r\n", 304},
      {"later date without a tag", "If-Modified-Since: " + later + "\r\n", 304},
      {"RFC 850 date of the change", "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 304},
      {"asctime date of the change", "If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n", 304},
      {"RFC 850 date before the change", "If-Modified-Since: Saturday, 05-Nov-94 08:49:37 GMT\r\n",
       200},
      {"asctime date before the change", "If-Modified-Since: Sat Nov  5 08:49:37 1994\r\n", 200},
      {"unmodified since its change", "If-Unmodified-Since: " + date + "\r\n", 200},
      {"unmodified since a later RFC 850 date",
       "If-Unmodified-Since: Monday, 07-Nov-94 08:49:37 GMT\r\n", 200},
      {"changed after the date", "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 412},
      {"changed after an RFC 850 date", "If-Unmodified-Since: Sunday, 06-Nov-94 08:49:36 GMT\r\n",
       412},
      {"changed after an asctime date", "If-Unmodified-Since: Sun Nov  6 08:49:36 1994\r\n", 412},
      {"no date is ignored", "If-Unmodified-Since: yesterday\r\n", 200},
      {"If-Match decides instead",
       "If-Match: *\r\nIf-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 200},
      {"a changed file is refused before a matching tag counts",
       "If-None-Match: " + tag + "\r\nIf-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 412},
      {"range under a matching tag", "Range: bytes=10-19\r\nIf-Range: " + tag + "\r\n", 206},
      {"range under the Last-Modified date", "Range: bytes=10-19\r\nIf-Range: " + date + "\r\n",
       206},
      {"range under another tag: the whole file", "Range: bytes=10-19\r\nIf-Range: \"old\"\r\n",
       200},
      {"range under a weak tag: the whole file",
       "Range: bytes=10-19\r\nIf-Range: W/" + tag + "\r\n", 200},
      {"range under another date: the whole file",
       "Range: bytes=10-19\r\nIf-Range: " + later + "\r\n", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("/k.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 304   ? ""
                      : c.status == 206 ? thousand_.substr(10, 10)
                      : c.status == 412
                          ? "Error 412: Precondition Failed\nThe file changed after the "
                            "If-Unmodified-Since date"
                          : thousand_);
    if (c.status == 304) {
      EXPECT_EQ(r.header("etag"), tag);
      EXPECT_EQ(r.header("last-modified"), date);
      EXPECT_TRUE(r.has("date"));
      EXPECT_FALSE(r.has("content-length"));
      EXPECT_FALSE(r.has("content-type"));
    }
  }
}

// Real clients: curl revalidates with the tag it saved, and resumes a
// download with If-Range after the file changed: the reply is the whole new
// file (200), never its tail to splice onto the old head.
TEST_F(StaticFilesTest, CurlRevalidatesAndResumesSafely) {
  ASSERT_TRUE(start());
  const std::string etags = base_ + "/etags", out = base_ + "/out";
  int status = -1;
  std::string code =
      run_command("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --etag-save " + etags +
                      " " + url("/k.txt"),
                  &status);
  EXPECT_EQ(code, "200");
  code = run_command("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --etag-compare " +
                         etags + " " + url("/k.txt"),
                     &status);
  EXPECT_EQ(code, "304");
  std::string tag = read_file(etags);
  while (!tag.empty() && tag.back() == '\n') tag.pop_back();
  write_file("../out", thousand_.substr(0, 400));
  write_file("k.txt", std::string(1000, 'N'));
  set_mtime("k.txt", 1000000000);
  code = run_command("curl --noproxy '*' -s -w '%{http_code}' -C - -H " +
                         shell_quote("If-Range: " + tag) + " -o " + out + " " + url("/k.txt"),
                     &status);
  EXPECT_EQ(code, "200");
  // curl will not resume from a 200: it keeps what it had instead of the
  // old head with the new file's tail behind it.
  EXPECT_NE(read_file(out), thousand_.substr(0, 400) + std::string(600, 'N'));
  EXPECT_EQ(read_file(out), thousand_.substr(0, 400));
}

// A small file unchanged for a while is kept in memory with its descriptor;
// a write in place, even of the same length, shows at once.
TEST_F(StaticFilesTest, AKeptSmallFileNeverServesOldBytes) {
  write_file("s.txt", "first");
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // settled
  ASSERT_EQ(get("/s.txt").body, "first");
  ASSERT_EQ(get("/s.txt").body, "first"); // kept from here, its bytes too
  ASSERT_EQ(get("/s.txt").body, "first");
  write_file("s.txt", "FIRST");
  EXPECT_EQ(get("/s.txt").body, "FIRST");
  EXPECT_EQ(get("/s.txt", "Range: bytes=1-2\r\n").body, "IR");
}

// Served files keep their descriptors open for a while: each row changes
// the file between two requests in one way, and the second reply must show
// the change at once.
TEST_F(StaticFilesTest, AKeptDescriptorNeverServesAnOldFile) {
  struct Case {
    const char *name;
    std::function<void()> change;
    const char *target; // of the second request
    int status;
    const char *body;
  } cases[] = {
      {"rewritten in place, other length", [this] { write_file("v.txt", "second version"); },
       "/v.txt", 200, "second version"},
      {"replaced by a rename",
       [this] {
         write_file("../v.new", "renamed");
         ASSERT_EQ(rename(path_of("../v.new").c_str(), path_of("v.txt").c_str()), 0);
       },
       "/v.txt", 200, "renamed"},
      {"removed", [this] { unlink(path_of("v.txt").c_str()); }, "/v.txt", 404, nullptr},
      {"turned into a directory",
       [this] {
         unlink(path_of("v.txt").c_str());
         write_file("v.txt/index.html", "index");
       },
       "/v.txt/", 200, "index"},
      {"a password file appears beside it", [this] { write_file(".htpasswd", "u:d:0123\n"); },
       "/v.txt", 401, nullptr},
  };
  ASSERT_TRUE(start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_of(".htpasswd").c_str());
    unlink(path_of("v.txt/index.html").c_str());
    rmdir(path_of("v.txt").c_str());
    write_file("v.txt", "first");
    // The second request keeps the descriptor.
    ASSERT_EQ(get("/v.txt").body, "first");
    ASSERT_EQ(get("/v.txt").body, "first");
    c.change();
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The stats of request paths and of the password-file lookups are kept
// while nothing on their way changes: each row changes the tree between two
// requests of one kept connection (and the next connection) in one way, and
// the reply after the change must show it at once.
TEST_F(StaticFilesTest, AKeptStatNeverHidesAChange) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  ASSERT_EQ(root_, real); // the stats below are kept, not taken afresh
  auto write_through = [](const std::string &path, const char *text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text; // the same inode
  };
  struct Case {
    const char *name;
    const char *target;
    int status_before;
    std::function<void()> change;
    int status;
    const char *body;
  } cases[] = {
      {"rewritten in place, other length", "/d/v.txt", 200,
       [&] { write_through(path_of("d/v.txt"), "second version"); }, 200, "second version"},
      {"replaced by a rename", "/d/v.txt", 200,
       [this] {
         write_file("../v.new", "renamed");
         ASSERT_EQ(rename(path_of("../v.new").c_str(), path_of("d/v.txt").c_str()), 0);
       },
       200, "renamed"},
      {"removed", "/d/v.txt", 200, [this] { unlink(path_of("d/v.txt").c_str()); }, 404, nullptr},
      {"made where it was missing", "/d/new.txt", 404, [this] { write_file("d/new.txt", "new"); },
       200, "new"},
      {"written through a hard link in another folder", "/d/v.txt", 200,
       [&] {
         ASSERT_EQ(link(path_of("d/v.txt").c_str(), path_of("../v.link").c_str()), 0);
         write_through(path_of("../v.link"), "through the link");
       },
       200, "through the link"},
      {"its folder renamed and another put in its place", "/d/v.txt", 200,
       [this] {
         ASSERT_EQ(rename(path_of("d").c_str(), path_of("../d.old").c_str()), 0);
         write_file("d/v.txt", "other folder");
       },
       200, "other folder"},
      {"a password file appears in its folder", "/d/v.txt", 200,
       [this] { write_file("d/.htpasswd", "u:d:0123\n"); }, 401, nullptr},
      {"a password file appears beside a folder's index", "/d/", 200,
       [this] { write_file("d/.htpasswd", "u:d:0123\n"); }, 401, nullptr},
      {"its password file removed", "/p/v.txt", 401,
       [this] { unlink(path_of("p/.htpasswd").c_str()); }, 200, "first"},
      {"reached through a symbolic link that is turned", "/s/v.txt", 200,
       [this] {
         write_file("../other/v.txt", "other target");
         ASSERT_EQ(unlink(path_of("s").c_str()), 0);
         ASSERT_EQ(symlink(path_of("../other").c_str(), path_of("s").c_str()), 0);
       },
       200, "other target"},
  };
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf " + path_of("d") + " " + path_of("p") + " " + path_of("s") + " " +
                      path_of("../d.old") + " " + path_of("../other") + " " + path_of("../v.link"))
                         .c_str()),
              0);
    write_file("d/v.txt", "first");
    write_file("d/index.html", "first");
    write_file("p/v.txt", "first");
    write_file("p/.htpasswd", "u:d:0123\n");
    write_file("../target/v.txt", "first");
    ASSERT_EQ(symlink(path_of("../target").c_str(), path_of("s").c_str()), 0);
    // One kept connection, but a challenge ends its connection: then the next.
    std::unique_ptr<Client> kept;
    Reply r;
    auto ask = [&] {
      if (kept == nullptr || r.status == 401) kept.reset(new Client(port_));
      return kept->send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n") &&
             kept->read_reply(&r);
    };
    for (int i = 0; i < 3; i++) { // stat'ed the first time, from the cache after
      ASSERT_TRUE(ask());
      ASSERT_EQ(r.status, c.status_before);
    }
    c.change();
    ASSERT_TRUE(ask());
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(get(c.target).status, c.status);
  }
}
