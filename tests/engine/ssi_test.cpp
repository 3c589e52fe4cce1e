// Server-side includes: pages without directives pass byte for byte, each
// include form, nesting and its depth limit, #exec, and the failures that
// are logged while the page goes on.
#include <sys/stat.h>

#include "engine_fixture.h"

namespace {

class SsiTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("footer.html", "<p>footer <!--#exec \"echo not expanded\" --></p>\n");
    write_file("pages/part.txt", "part");
    write_file("pages/inner.shtml", "[inner <!--#include \"part.txt\" -->]");
    write_file("../outside.txt", "outside");
  }
  std::string page(const std::string &name, const std::string &content) {
    write_file("pages/" + name, content);
    Reply r = request("GET", "/pages/" + name);
    EXPECT_EQ(without_date(r.head),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n");
    return r.body;
  }
};

} // namespace

TEST_F(SsiTest, PlainPagesPassUnchanged) {
  ASSERT_TRUE(start());
  // Each piece starts like a directive and falls short: a comment without the #, lone "<" signs, a
  // "<!--#" that never meets its ">", and a "<!-" cut off by the end of the file. Text held back
  // as a possible tag still has to be written.
  std::string text = "<b>bold</b> <!-- plain --> a < b > c <!--# x <!-";
  std::string binary;
  // Covers each byte value except zero. Doubling the string below also puts byte 255 right before
  // byte 1.
  for (int i = 1; i < 256; i++) binary += (char)i;
  for (const std::string &content : {text, binary + binary, std::string(2000, 'y') + "<"}) {
    EXPECT_EQ(page("plain.shtml", content), content);
  }
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(SsiTest, IncludeForms) {
  ASSERT_TRUE(start());
  struct Case {
    const char *name;
    std::string directive, expect;
  } cases[] = {
      {"virtual", "<!--#include virtual=\"/footer.html\" -->",
       "<p>footer <!--#exec \"echo not expanded\" --></p>\n"},
      {"file", "<!--#include file=\"part.txt\" -->", "part"},
      {"relative", "<!--#include \"part.txt\" -->", "part"},
      {"nested SSI page", "<!--#include \"inner.shtml\" -->", "[inner part]"},
      {"exec", "<!--#exec \"echo hello; echo world\" -->", "hello\nworld\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The words around the directive show that neither the text before it nor the blank after it
    // is swallowed.
    EXPECT_EQ(page("inc.shtml", "before " + c.directive + " after"),
              "before " + c.expect + " after");
  }
  EXPECT_TRUE(log_messages().empty());
}

// An include reaches only what a request may: names are mapped like a
// request's target, never above the root or its aliases, and never a
// passwords file (anyone who may PUT a page could otherwise read them).
TEST_F(SsiTest, IncludesStayInsideTheRootAndItsAliases) {
  write_file("../aliased/in.txt", "aliased");
  write_file("pages/sub/deep.txt", "deep");
  write_file("pages/sub/.htpasswd", "admin:site:hash");
  ASSERT_TRUE(start({"document_root", root_ + ",/al=" + base_ + "/aliased"}));
  struct Case {
    const char *name;
    std::string directive, expect;
  } cases[] = {
      {"virtual name above the root", "<!--#include virtual=\"/../outside.txt\" -->", ""},
      {"virtual name above the root, encoded", "<!--#include virtual=\"/%2e%2e/outside.txt\" -->",
       ""},
      {"virtual name with backslashes", "<!--#include virtual=\"\\..\\outside.txt\" -->", ""},
      {"virtual name without its slash", "<!--#include virtual=\"../outside.txt\" -->", ""},
      {"virtual name through an alias", "<!--#include virtual=\"/al/in.txt\" -->", "aliased"},
      {"virtual name out of an alias", "<!--#include virtual=\"/al/../outside.txt\" -->", ""},
      {"virtual name, percent-decoded", "<!--#include virtual=\"/pages/p%61rt.txt\" -->", "part"},
      {"virtual name with a query", "<!--#include virtual=\"/footer.html?x=1\" -->",
       "<p>footer <!--#exec \"echo not expanded\" --></p>\n"},
      {"virtual passwords file", "<!--#include virtual=\"/pages/sub/.htpasswd\" -->", ""},
      {"relative name climbing out", "<!--#include \"../../outside.txt\" -->", ""},
      {"relative name below the page", "<!--#include \"sub/deep.txt\" -->", "deep"},
      {"file name climbing out", "<!--#include file=\"../../outside.txt\" -->", ""},
      {"absolute file name", "<!--#include file=\"" + base_ + "/outside.txt\" -->", ""},
      {"relative passwords file", "<!--#include \"sub/.htpasswd\" -->", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page("inc.shtml", "[" + c.directive + "]"), "[" + c.expect + "]");
  }
  EXPECT_TRUE(logged("Refusing SSI #include: [ file=\"" + base_ + "/outside.txt\" -->]"));
}

TEST_F(SsiTest, FailuresAreLoggedAndThePageGoesOn) {
  ASSERT_TRUE(start());
  struct Case {
    const char *name, *directive, *log;
  } cases[] = {
      {"missing include", "<!--#include \"missing.txt\" -->",
       "Cannot open SSI #include: [ \"missing.txt\" -->]: fopen("},
      {"unscannable include", "<!--#include virtual=nofile -->",
       "Bad SSI #include: [ virtual=nofile -->]"},
      {"unscannable exec", "<!--#exec cmd -->", "Bad SSI #exec: [ cmd -->]"},
      {"unknown command", "<!--#echo var=\"x\" -->",
       ": unknown SSI command: \"<!--#echo var=\"x\" -->\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across the cases, so the count taken here lets the check below demand exactly
    // one new message per failure.
    size_t before = log_messages().size();
    EXPECT_EQ(page("bad.shtml", std::string("A") + c.directive + "B"), "AB");
    std::vector<std::string> now = log_messages();
    // This has to be an ASSERT: back() on an empty vector is undefined.
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_NE(now.back().find(c.log), std::string::npos) << now.back();
  }
  // The table holds only fragments of the messages. These two lines check the full paths, the
  // first showing that a relative name is looked up in the directory of its page.
  EXPECT_TRUE(logged(root_ + "/pages/missing.txt): No such file or directory"));
  EXPECT_TRUE(logged(root_ + "/pages/bad.shtml: unknown SSI command"));
}

// Each level writes its A, goes down into the next and writes its B on the way back, so all the
// A's come before the B's. The directive at level 10 would open level 11 and is the one refused.
TEST_F(SsiTest, SelfIncludeStopsAtLevelTen) {
  ASSERT_TRUE(start());
  // Levels 0 to 10 each write A before and B after the directive.
  EXPECT_EQ(page("self.shtml", "A<!--#include \"self.shtml\" -->B"),
            std::string(11, 'A') + std::string(11, 'B'));
  std::vector<std::string> lines = log_messages();
  // One line means that the refusal is reported once, at the deepest level, while the outer levels
  // finish silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SSI #include level is too deep (" + root_ + "/pages/self.shtml)"),
            std::string::npos)
      << lines[0];
}

TEST_F(SsiTest, OversizedTag) {
  ASSERT_TRUE(start());
  // 600 characters without a ">" until the end: the first 510 are dropped,
  // the rest is ordinary text.
  std::string tag = "<!--#include " + std::string(586, 'x') + ">";
  // The opening has 13 characters, so 13 + 586 + 1 makes 600. Dropping 510 leaves 90: 89 x's and
  // the ">".
  ASSERT_EQ(tag.size(), 600u);
  EXPECT_EQ(page("big.shtml", "A" + tag + "B"), "A" + tag.substr(510) + "B");
  EXPECT_TRUE(logged(root_ + "/pages/big.shtml: SSI tag is too large"));
}

TEST_F(SsiTest, MissingPageIs404) {
  ASSERT_TRUE(start());
  // Calls request() directly, because page() would create the file first and expect a 200.
  EXPECT_EQ(request("GET", "/pages/none.shtml").status, 404);
}
