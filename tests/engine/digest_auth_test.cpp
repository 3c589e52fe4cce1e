// Digest authentication against real clients (curl, Python requests), the
// response check case by case, the choice of passwords file, and the
// passwords-file editor (mg_modify_passwords_file and zoserve --passwd).
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <ctype.h>
#include <functional>

#include "engine_fixture.h"

namespace {

// The header without its parameter name=value.
std::string without_param(std::string header, const std::string &name) {
  // The search includes the comma in front, so "nc" cannot match inside "cnonce". The parameter
  // must be present and must not be the first one, or erase throws.
  size_t start = header.find(", " + name + "=");
  size_t end = header.find(", ", start + 2);
  return header.erase(start, end - start);
}

// trust_env is off so that proxy settings and a .netrc file on the test machine have no influence.
// The script prints the status, a blank and the body, without adding a line break.
const char kPython[] =
    "import sys, requests\n"
    "from requests.auth import HTTPDigestAuth\n"
    "s = requests.Session()\n"
    "s.trust_env = False\n"
    "r = s.get(sys.argv[1], auth=HTTPDigestAuth(sys.argv[2], sys.argv[3]), timeout=10)\n"
    "sys.stdout.write('%d %s' % (r.status_code, r.text))\n";

class DigestAuthTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    write_file("secret.txt", "top secret\n");
    write_file("a b.txt", "blank\n");
  }
  // Status and body as curl --digest gets them.
  std::string curl(const std::string &target, const std::string &user,
                   const std::string &password) {
    return run_command("curl -s --noproxy '*' --max-time 10 --digest -u " +
                       shell_quote(user + ":" + password) + " -w ' %{http_code}' " +
                       shell_quote(url(target)));
  }
  std::string python_get(const std::string &target, const std::string &user,
                         const std::string &password) {
    return run_command(python() + " -c " + shell_quote(kPython) + " " + shell_quote(url(target)) +
                       " " + shell_quote(user) + " " + shell_quote(password));
  }
};

} // namespace

TEST(Md5, KnownDigests) {
  struct Case {
    const char *name;
    std::vector<const char *> parts;
    const char *expect;
  } cases[] = {
      {"empty", {}, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc in two texts", {"a", "bc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {"56 bytes: padding spills into a second block",
       {"12345678901234567890123456789012345678901234567890123456"},
       "49f193adce178490e34d1b3a4ec0064c"},
      {"80 bytes",
       {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[33];
    switch (c.parts.size()) {
      case 0:
        mg_md5(buf, (char *)nullptr);
        break;
      case 1:
        mg_md5(buf, c.parts[0], (char *)nullptr);
        break;
      default:
        mg_md5(buf, c.parts[0], c.parts[1], (char *)nullptr);
        break;
    }
    EXPECT_STREQ(buf, c.expect);
  }
}

TEST_F(DigestAuthTest, PasswordsFileEdits) {
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  const std::string file = base_ + "/passwd";
  write_file("../passwd", "admin:other:0123\nbob:site:4567\n");

  ASSERT_EQ(mg_modify_passwords_file(ctx_, file.c_str(), "admin", "one"), 1);
  EXPECT_EQ(read_file(file),
            "admin:other:0123\nbob:site:4567\nadmin:site:" + md5("admin:site:one") + "\n");
  // Rewritten in place: bob's line keeps its position.
  ASSERT_EQ(mg_modify_passwords_file(ctx_, file.c_str(), "bob", "two"), 1);
  EXPECT_EQ(read_file(file), "admin:other:0123\nbob:site:" + md5("bob:site:two") +
                                 "\nadmin:site:" + md5("admin:site:one") + "\n");
  // An empty password removes the user of this domain only.
  ASSERT_EQ(mg_modify_passwords_file(ctx_, file.c_str(), "admin", ""), 1);
  EXPECT_EQ(read_file(file), "admin:other:0123\nbob:site:" + md5("bob:site:two") + "\n");
  EXPECT_FALSE(file_exists(file + ".tmp"));

  // A missing file is created; a name that would break the line format is refused.
  const std::string fresh = base_ + "/fresh";
  ASSERT_EQ(mg_modify_passwords_file(ctx_, fresh.c_str(), "carol", "x"), 1);
  EXPECT_EQ(read_file(fresh), "carol:site:" + md5("carol:site:x") + "\n");
  EXPECT_EQ(mg_modify_passwords_file(ctx_, fresh.c_str(), "eve:site", "x"), 0);
  EXPECT_EQ(read_file(fresh), "carol:site:" + md5("carol:site:x") + "\n");

  // A file in a missing directory cannot be opened: 0 and the log line.
  const std::string nowhere = base_ + "/missing/passwd";
  EXPECT_EQ(mg_modify_passwords_file(ctx_, nowhere.c_str(), "carol", "x"), 0);
  EXPECT_TRUE(logged("Cannot open " + nowhere));
}

TEST_F(DigestAuthTest, RealClientsAuthenticate) {
  // The domain is part of each stored hash, so it has to equal the "site" used for the passwords
  // files below.
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  // One passwords file written by the engine, one by Apache's htdigest.
  ASSERT_EQ(mg_modify_passwords_file(ctx_, path_of(".htpasswd").c_str(), "admin", "secret"), 1);
  const std::string apache = base_ + "/apache.passwd";
  int status = -1;
  // htdigest asks for the password on the terminal and falls back to standard input when there is
  // none, so setsid takes the terminal away. The password is piped twice because htdigest asks for
  // it again to confirm, and -w makes setsid wait and pass on the exit status.
  run_command("printf 'pw2\\npw2\\n' | setsid -w htdigest -c " + shell_quote(apache) +
                  " site ann >/dev/null 2>&1",
              &status);
  ASSERT_EQ(status, 0) << "htdigest failed";
  // Shows that both tools write the same line format and hash, so the engine can read the file as
  // it is.
  ASSERT_EQ(read_file(apache), "ann:site:" + md5("ann:site:pw2") + "\n");
  write_file("apache/page.txt", "apache page\n");
  // The page was written first because that creates the directory this rename needs.
  ASSERT_EQ(rename(apache.c_str(), path_of("apache/.htpasswd").c_str()), 0);

  struct Case {
    // The expected text is in curl's order, with the body first; the loop derives the script's
    // order from it.
    const char *name, *target, *user, *password, *expect;
  } cases[] = {
      {"engine file", "/secret.txt", "admin", "secret", "top secret\n 200"},
      {"engine file, query", "/secret.txt?x=1&y=2", "admin", "secret", "top secret\n 200"},
      {"engine file, encoded name", "/a%20b.txt", "admin", "secret", "blank\n 200"},
      {"htdigest file", "/apache/page.txt", "ann", "pw2", "apache page\n 200"},
      {"wrong password", "/secret.txt", "admin", "wrong", " 401"},
      {"user of the other file", "/secret.txt", "ann", "pw2", " 401"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curl(c.target, c.user, c.password), c.expect);
    std::string py = python_get(c.target, c.user, c.password);
    std::string want = std::string(c.expect);
    // curl prints the status after the body, the script before it.
    size_t blank = want.rfind(' ');
    // Turns "top secret\n 200" into "200 top secret\n". The search for the blank runs from the end
    // because bodies contain blanks too; for " 401" it finds position 0 and gives "401 " with an
    // empty body.
    EXPECT_EQ(py, want.substr(blank + 1) + " " + want.substr(0, blank));
  }
}

TEST_F(DigestAuthTest, ResponseCheck) {
  ASSERT_TRUE(start({"authentication_domain", "site"}));
  ASSERT_EQ(mg_modify_passwords_file(ctx_, path_of(".htpasswd").c_str(), "admin", "secret"), 1);
  ASSERT_EQ(mg_modify_passwords_file(ctx_, path_of(".htpasswd").c_str(), "q\"uote", "pw"), 1);
  const long now = (long)time(nullptr);

  struct Case {
    const char *name;
    std::string target;
    std::function<void(Digest &)> change;              // fields the client sends
    std::function<std::string(const Digest &)> header; // null: the right header
    int expect;
    const char *user; // remote_user the callback sees
  } cases[] = {
      {"correct", "/secret.txt", nullptr, nullptr, 200, "admin"},
      {"upper-case response", "/secret.txt", nullptr,
       [](const Digest &d) {
         std::string r = d.response();
         for (char &c : r) c = (char)toupper((unsigned char)c);
         return d.header(r);
       },
       200, "admin"},
      {"nonce 59 minutes old", "/secret.txt",
       [&](Digest &d) { d.nonce = std::to_string(now - 59 * 60); }, nullptr, 200, "admin"},
      {"escaped quote in user name", "/secret.txt",
       [](Digest &d) {
         d.user = "q\"uote";
         d.password = "pw";
       },
       [](const Digest &d) {
         std::string h = d.header(d.response());
         return h.replace(h.find("q\"uote"), 6, "q\\\"uote");
       },
       200, "q\"uote"},
      {"wrong password", "/secret.txt", [](Digest &d) { d.password = "Secret"; }, nullptr, 401,
       "admin"},
      {"other realm", "/secret.txt", [](Digest &d) { d.realm = "other"; }, nullptr, 401, "admin"},
      {"unknown user", "/secret.txt", [](Digest &d) { d.user = "nobody"; }, nullptr, 401, "nobody"},
      {"31-character response", "/secret.txt", nullptr,
       [](const Digest &d) { return d.header(d.response().substr(0, 31)); }, 401, "admin"},
      {"33-character response", "/secret.txt", nullptr,
       [](const Digest &d) { return d.header(d.response() + "0"); }, 401, "admin"},
      {"no cnonce", "/secret.txt", nullptr,
       [](const Digest &d) { return without_param(d.header(d.response()), "cnonce"); }, 401,
       "admin"},
      {"no nc", "/secret.txt", nullptr,
       [](const Digest &d) { return without_param(d.header(d.response()), "nc"); }, 401, "admin"},
      {"Basic credentials", "/secret.txt", nullptr,
       [](const Digest &) { return std::string("Authorization: Basic YWRtaW46c2VjcmV0\r\n"); }, 401,
       "-"},
      {"nonce two hours old", "/secret.txt",
       [&](Digest &d) { d.nonce = std::to_string(now - 7200); }, nullptr, 401, "admin"},
      {"nonce in the future", "/secret.txt",
       [&](Digest &d) { d.nonce = std::to_string(now + 600); }, nullptr, 401, "admin"},
      {"nonce not a time", "/secret.txt", [](Digest &d) { d.nonce = "abc"; }, nullptr, 401,
       "admin"},
      {"uri of another file", "/secret.txt", [](Digest &d) { d.uri = "/a%20b.txt"; }, nullptr, 401,
       "admin"},
      {"uri with the query, encoded", "/a%20b.txt?k=v", [](Digest &d) { d.uri = "/a%20b.txt?k=v"; },
       nullptr, 200, "admin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Digest d;
    d.uri = c.target;
    if (c.change) c.change(d);
    std::string h = c.header ? c.header(d) : d.header(d.response());
    size_t before = users().size();
    Reply r = request("GET", c.target, h);
    EXPECT_EQ(r.status, c.expect) << r.raw;
    if (c.expect == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate").find("Digest qop=\"auth\", realm=\"site\", nonce=\""),
                0u);
      // The callback is not offered a request that failed authorisation.
      EXPECT_EQ(users().size(), before);
    } else {
      ASSERT_EQ(users().size(), before + 1);
      EXPECT_EQ(users().back(), c.user);
    }
  }
}

TEST_F(DigestAuthTest, ChoiceOfPasswordsFile) {
  // .htpasswd guards its own directory only.
  write_file("sub/open.txt", "open\n");
  write_file(".htpasswd", "admin:site:" + md5("admin:site:secret") + "\n");
  write_file("private/x.txt", "x\n");
  const std::string file = base_ + "/passwd";
  write_file("../passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  // protect_uri holds pairs of prefix and passwords file, separated by commas. The prefix is
  // compared as plain text, so "/missing" also covers "/missing.txt".
  ASSERT_TRUE(start({"authentication_domain", "site", "protect_uri",
                     "/private=" + file + ",/missing=" + base_ + "/nofile"}));

  EXPECT_EQ(request("GET", "/secret.txt").status, 401);
  // The subdirectory has no .htpasswd of its own, and the one in the root does not reach down to
  // it.
  EXPECT_EQ(request("GET", "/sub/open.txt").status, 200);
  EXPECT_EQ(request("GET", "/private/x.txt").status, 401);
  Digest d;
  d.uri = "/private/x.txt";
  // The root's .htpasswd plays no part here: the passwords come from the file that protect_uri
  // names for this prefix.
  EXPECT_EQ(request("GET", "/private/x.txt", d.header(d.response())).status, 200);
  // A protect_uri file that cannot be opened refuses and is logged.
  EXPECT_EQ(request("GET", "/missing.txt").status, 401);
  EXPECT_TRUE(logged("check_authorization: cannot open " + base_ + "/nofile"));
  // The passwords file itself is never served.
  d.uri = "/.htpasswd";
  // The header is computed anew because the uri is part of the hash. The credentials are valid, so
  // the 403 comes from the ban on the file and not from a failed login.
  EXPECT_EQ(request("GET", "/.htpasswd", d.header(d.response())).status, 403);
}

TEST_F(DigestAuthTest, GlobalPasswordsFileGuardsEverything) {
  const std::string file = base_ + "/passwd";
  write_file("../passwd", "admin:site:" + md5("admin:site:secret") + "\n");
  write_file("sub/open.txt", "open\n");
  ASSERT_TRUE(start({"authentication_domain", "site", "global_passwords_file", file}));
  // The same file in a subdirectory is open when only the root has a .htpasswd; the global file
  // closes it.
  EXPECT_EQ(request("GET", "/sub/open.txt").status, 401);
  EXPECT_EQ(curl("/sub/open.txt", "admin", "secret"), "open\n 200");
}

TEST_F(DigestAuthTest, ZoservePasswdCommand) {
  const char *bin = getenv("NET_CLIENT_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string zoserve = shell_quote(std::string(bin) + "/zoserve");
  const std::string file = base_ + "/passwd";
  int status = -1;
  run_command(zoserve + " --passwd " + shell_quote(file) + " site admin secret", &status);
  EXPECT_EQ(status, 0);
  run_command(zoserve + " --passwd " + shell_quote(file) + " site bob pw", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file),
            "admin:site:" + md5("admin:site:secret") + "\nbob:site:" + md5("bob:site:pw") + "\n");
  // The password may come on standard input; an empty one removes the user.
  run_command("printf 'new\\n' | " + zoserve + " --passwd " + shell_quote(file) + " site admin",
              &status);
  EXPECT_EQ(status, 0);
  run_command(zoserve + " --passwd " + shell_quote(file) + " site bob ''", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), "admin:site:" + md5("admin:site:new") + "\n");
  std::string err = run_command(
      zoserve + " --passwd " + shell_quote(base_ + "/no/dir") + " site a b 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("Cannot open"), std::string::npos) << err;
}
