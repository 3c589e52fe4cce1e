// Directory listings: the page, the order the sort selector asks for, links,
// size texts, skipped names, HTML escaping, and the page as a browser
// renders it.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <regex>

#include "engine_fixture.h"

namespace {

// Checks the directory listing the engine sends, both as exact bytes and through real clients.
// Each test lays out files and directories with known names, sizes and times under the document
// root, starts the engine, and requests the directory. The raw page is cut into rows by one
// regular expression, and the rows are then compared with the expected order, links, dates and
// size texts. Two further tests hand the same page to a browser and to wget, and the last one
// checks that a HEAD request gets no body. Files are laid out before the requests that list them,
// since the times set on them decide part of the expected order.
struct Row {
  std::string href, name, date, size;
};

const char kRow[] = "<tr><td><a href=\"([^\"]*)\">([^<]*)</a></td><td>&nbsp;([^<]*)</td>"
                    "<td>&nbsp;&nbsp;([^<]*)</td></tr>\n";

// The rows of a listing page, parent row included.
std::vector<Row> rows_of(const std::string &page) {
  std::vector<Row> rows;
  std::regex row(kRow);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  return rows;
}

// Starts at index 1 to leave out the parent row, which the page puts first. With no rows at all
// the loop does not run and the result is empty.
std::vector<std::string> names_of(const std::vector<Row> &rows) {
  std::vector<std::string> names;
  for (size_t i = 1; i < rows.size(); i++) names.push_back(rows[i].name);
  return names;
}

// The expected dates are worked out in local time. The engine runs inside the test process and so
// shares its time zone, which lets the comparison hold wherever the test runs.
std::string local_date(time_t t) {
  char buf[64];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M", &tm);
  return buf;
}

class DirListingTest : public EngineTest {
protected:
  // The time is set after the content is written, because writing would move it to the present
  // again.
  void make_file(const std::string &rel, size_t size, time_t mtime) {
    write_file(rel, std::string(size, 'x'));
    struct utimbuf times = {mtime, mtime};
    utime(path_of(rel).c_str(), &times);
  }
  // Creating an entry inside a directory changes the directory's own modification time, so a
  // directory made here has to stay empty for the given time to last.
  void make_dir(const std::string &rel, time_t mtime) {
    mkdir(path_of(rel).c_str(), 0755);
    struct utimbuf times = {mtime, mtime};
    utime(path_of(rel).c_str(), &times);
  }
};

} // namespace

TEST_F(DirListingTest, EmptyDirectoryPage) {
  mkdir(path_of("empty").c_str(), 0755);
  ASSERT_TRUE(start());
  const std::string page =
      "<html><head><title>Index of /empty/</title><style>th {text-align: left;}</style>"
      "</head><body><h1>Index of /empty/</h1><pre><table cellpadding=\"0\">"
      "<tr><th><a href=\"?nd\">Name</a></th><th><a href=\"?dd\">Modified</a></th>"
      "<th><a href=\"?sd\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>"
      "<tr><td><a href=\"/empty/..\">Parent directory</a></td><td>&nbsp;-</td>"
      "<td>&nbsp;&nbsp;-</td></tr>\n</table></body></html>";
  // To HTTP/1.0 the end of the connection ends the page; HTTP/1.1 gets it in chunks.
  EXPECT_EQ(
      without_date(exchange("GET /empty/ HTTP/1.0\r\n\r\n")),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" +
          page);
  Reply chunked = parse_reply(exchange("GET /empty/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(without_date(chunked.head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(chunked.body, page);
  // A directory without its trailing slash is redirected first.
  Reply r = request("GET", "/empty");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/empty/");
}

TEST_F(DirListingTest, OrderLinksAndSizes) {
  const time_t t0 = 1600000000;
  make_file("d/b.txt", 1023, t0 + 300);
  make_file("d/a.txt", 1536, t0 + 100);
  make_file("d/c.txt", 5 << 20, t0 + 200);
  make_dir("d/zdir", t0 + 50);
  make_dir("d/img", t0 + 400);
  // 3 GiB without the disk space: a sparse file.
  write_file("d/huge.bin", "");
  ASSERT_EQ(truncate(path_of("d/huge.bin").c_str(), 3LL << 30), 0);
  struct utimbuf times = {t0 + 10, t0 + 10};
  utime(path_of("d/huge.bin").c_str(), &times);
  ASSERT_TRUE(start());

  struct Case {
    const char *query;
    std::vector<std::string> names;
    const char *link; // the direction letter the heading links offer
  } cases[] = {
      {"", {"img/", "zdir/", "a.txt", "b.txt", "c.txt", "huge.bin"}, "d"},
      {"?na", {"img/", "zdir/", "a.txt", "b.txt", "c.txt", "huge.bin"}, "d"},
      {"?nd", {"zdir/", "img/", "huge.bin", "c.txt", "b.txt", "a.txt"}, "a"},
      {"?sd", {"huge.bin", "c.txt", "a.txt", "b.txt"}, "a"},
      {"?sa", {"b.txt", "a.txt", "c.txt", "huge.bin"}, "d"},
      {"?da", {"zdir/", "img/", "huge.bin", "a.txt", "c.txt", "b.txt"}, "d"},
      {"?dd", {"img/", "zdir/", "b.txt", "c.txt", "a.txt", "huge.bin"}, "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = request("GET", std::string("/d/") + c.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> names = names_of(rows_of(r.body));
    if (c.names.size() == 4) names.erase(names.begin(), names.begin() + 2); // sizes: files only
    EXPECT_EQ(names, c.names);
    for (const char *key : {"?n", "?d", "?s"})
      EXPECT_NE(r.body.find(std::string("href=\"") + key + c.link + "\""), std::string::npos);
  }

  // With an unknown key every directory still comes before every file.
  std::vector<std::string> names = names_of(rows_of(request("GET", "/d/?x").body));
  ASSERT_EQ(names.size(), 6u);
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(names[i].back() == '/', i < 2) << i;

  std::vector<Row> rows = rows_of(request("GET", "/d/").body);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].href, "/d/..");
  EXPECT_EQ(rows[0].name, "Parent directory");
  struct Expect {
    const char *href, *size;
    time_t mtime;
  } expect[] = {{"/d/img/", "[DIRECTORY]", t0 + 400}, {"/d/zdir/", "[DIRECTORY]", t0 + 50},
                {"/d/a.txt", "1.5k", t0 + 100},       {"/d/b.txt", "1023", t0 + 300},
                {"/d/c.txt", "5.0M", t0 + 200},       {"/d/huge.bin", "3.0G", t0 + 10}};
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(expect[i].href);
    EXPECT_EQ(rows[i + 1].href, expect[i].href);
    EXPECT_EQ(rows[i + 1].size, expect[i].size);
    EXPECT_EQ(rows[i + 1].date, local_date(expect[i].mtime));
  }
}

TEST_F(DirListingTest, SkippedNamesAndEscaping) {
  write_file("s/a b&c<i>x.txt", "1");
  write_file("s/q\"'.txt", "22");
  write_file("s/.hidden", "333");
  mkdir(path_of("<b>&dir").c_str(), 0755);
  ASSERT_TRUE(start());

  std::string page = request("GET", "/s/").body;
  std::vector<Row> rows = rows_of(page);
  ASSERT_EQ(rows.size(), 4u) << page;
  EXPECT_EQ(rows[1].href, "/s/.hidden");
  EXPECT_EQ(rows[2].href, "/s/a%20b%26c%3ci%3ex.txt");
  EXPECT_EQ(rows[2].name, "a b&amp;c&lt;i&gt;x.txt");
  EXPECT_EQ(rows[3].href, "/s/q%22%27.txt");
  EXPECT_EQ(rows[3].name, "q&quot;&#39;.txt");
  EXPECT_EQ(page.find("<i>"), std::string::npos);

  // A .htpasswd is never listed (the listing then needs credentials).
  write_file("s/.htpasswd", "admin:site:" + md5("admin:site:secret") + "\n");
  stop();
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  EXPECT_EQ(request("GET", "/s/").status, 401);
  Reply r = request("GET", "/s/", Digest("GET", "/s/").header());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names_of(rows_of(r.body)),
            (std::vector<std::string>{".hidden", "a b&amp;c&lt;i&gt;x.txt", "q&quot;&#39;.txt"}));

  // The request's own uri is escaped in the title, heading and links.
  page = request("GET", "/%3cb%3e&dir/").body;
  EXPECT_NE(page.find("<title>Index of /&lt;b&gt;&amp;dir/</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Index of /&lt;b&gt;&amp;dir/</h1>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/&lt;b&gt;&amp;dir/..\">"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST_F(DirListingTest, ListingFollowsItsOption) {
  mkdir(path_of("d").c_str(), 0755);
  struct Case {
    const char *option;
    bool listed;
  } cases[] = {
      {"no", false},
      {"Yes", true}, // unlike keep-alive's, this option ignores case
      {"yess", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(start({"enable_directory_listing", c.option}));
    Reply r = request("GET", "/d/");
    if (c.listed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("<title>Index of /d/</title>"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Error 403: Directory Listing Denied\nDirectory listing denied");
    }
    stop();
  }
}

TEST_F(DirListingTest, RenderedByChromium) {
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  write_file("web/a b&c<i>x.txt", "hello");
  write_file("web/notes.txt", std::string(2048, 'n'));
  mkdir(path_of("web/pics").c_str(), 0755);
  ASSERT_TRUE(start());

  int status = -1;
  std::string dom = chromium_dom(browser, url("/web/"), base_ + "/chromium-profile", &status);
  ASSERT_EQ(status, 0) << dom;
  // The browser's DOM: the parent row and one row per entry, the file with
  // markup in its name shown as text, not as an element.
  std::regex row("<tr><td><a href=\"([^\"]*)\">([^<]*)</a></td>");
  std::vector<std::pair<std::string, std::string>> links;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    links.push_back({(*it)[1], (*it)[2]});
  std::vector<std::pair<std::string, std::string>> want = {
      {"/web/..", "Parent directory"},
      {"/web/pics/", "pics/"},
      {"/web/a%20b%26c%3ci%3ex.txt", "a b&amp;c&lt;i&gt;x.txt"},
      {"/web/notes.txt", "notes.txt"}};
  EXPECT_EQ(links, want) << dom;
  EXPECT_EQ(dom.find("<i>"), std::string::npos);
  EXPECT_NE(dom.find("2.0k"), std::string::npos);
}

// Names a POSIX file system holds as they are, the awkward ones included.
const char *const kAwkwardNames[] = {
    "Café",   "Résumé.txt", "trailing dot.", "trailing blank ", "plus+",
    "a b",    "100%",       "q?mark",        "hash#",           "amp&x",
    "quote'", "dq\"x",      "lt<gt>",        "日本語.txt",      "semi;colon",
    "tilde~", "emoji 😀",    "sub/Ünter",     "sub/dir./in.txt",
};

// wget mirrors a folder of such names through the listing, byte for byte.
TEST_F(DirListingTest, WgetMirrorsAwkwardNamesByteForByte) {
  std::string binary;
  for (int i = 0; i < 3000; i++) binary += (char)(i * 7 + i / 256);
  for (const char *name : kAwkwardNames)
    write_file(std::string("m/") + name, std::string("of ") + name);
  write_file("m/sub/binary.bin", binary);
  ASSERT_TRUE(start());
  const std::string out = base_ + "/mirror";
  int status = -1;
  run_command("mkdir -p " + shell_quote(out) + " && cd " + shell_quote(out) +
                  " && wget -r -np -nH -q -e robots=off --restrict-file-names=nocontrol"
                  " --no-proxy --reject-regex '[?]' " +
                  url("/m/"),
              &status);
  EXPECT_EQ(status, 0);
  std::string diff = run_command("diff -r -x index.html " + shell_quote(root_ + "/m") + " " +
                                     shell_quote(out + "/m") + " 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << diff;
  for (const char *name : kAwkwardNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(out + "/m/" + name), std::string("of ") + name);
  }
  EXPECT_EQ(read_file(out + "/m/sub/binary.bin"), binary);
}

// HEAD answers with the head alone: a listing or an include page sends no
// body (the next pipelined request would be lost in it) and runs nothing.
TEST_F(DirListingTest, HeadOfListingsAndIncludePagesIsTheHeadAlone) {
  write_file("list/x.txt", "x");
  write_file("page.shtml", "<!--#exec \"touch " + base_ + "/ran\" -->page");
  write_file("b.txt", "next");
  ASSERT_TRUE(start({"enable_keep_alive", "yes"}));
  struct Case {
    const char *name;
    const char *target;
    const char *content_type;
  } cases[] = {
      {"directory listing", "/list/", "text/html; charset=utf-8"},
      {"include page", "/page.shtml", "text/html"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(std::string("HEAD ") + c.target +
                            " HTTP/1.1\r\nHost: t\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(client.read_reply(&r, true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("connection"), "keep-alive");
    ASSERT_TRUE(client.read_reply(&r)); // the pipelined request, right behind the head
    EXPECT_EQ(r.body, "next");
  }
  EXPECT_FALSE(file_exists(base_ + "/ran"));
  EXPECT_EQ(request("GET", "/page.shtml").body, "page");
  EXPECT_TRUE(file_exists(base_ + "/ran"));
}
