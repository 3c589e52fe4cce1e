// acl_test.cpp: the access-control list against clients from several
// loopback addresses, and the syntax errors that stop the start.
#include "engine_fixture.h"

// Each test walks a table and gives the engine the row's access_control_list. The first starts the
// engine, connects from the row's loopback address, compares what comes back and stops the engine
// before the next row. The second expects the start to yield no context and to log one exact
// message.
class AclTest : public EngineTest {};

TEST_F(AclTest, LastMatchingEntryDecides) {
  write_file("a.txt", "hello");
  struct Case {
    const char *list;
    const char *client;
    bool allowed;
  } cases[] = {
      {"-0.0.0.0/0,+127.0.0.1", "127.0.0.1", true},
      {"-0.0.0.0/0,+127.0.0.1", "127.0.0.2", false},
      {"+127.0.1.0/24", "127.0.1.7", true},
      {"+127.0.1.0/24", "127.0.2.7", false},
      {"+127.0.1.0/24", "127.0.0.1", false},
      {"+127.0.1.5/24", "127.0.1.5", false}, // bits outside the mask: matches nothing
      {"+0.0.0.0/0,-127.0.0.2", "127.0.0.1", true},
      {"+0.0.0.0/0,-127.0.0.2", "127.0.0.2", false},
      {"+0.0.0.0/0,-127.0.0.0/8", "127.3.2.1", false},
      {"+127.0.0.0/8", "127.3.2.1", true},
      {"+ 127.0.0.1", "127.0.0.1", true}, // blanks before numbers are skipped
      {"", "127.0.0.1", false},           // an empty list refuses everyone
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " from " + c.client);
    ASSERT_TRUE(start({"access_control_list", c.list}));
    Client client(port_, c.client);
    client.send("GET /a.txt HTTP/1.0\r\n\r\n");
    std::string raw = client.read_all();
    if (c.allowed) {
      EXPECT_EQ(parse_reply(raw).body, "hello");
    } else {
      EXPECT_EQ(raw, "");
    }
    stop();
  }
}

TEST_F(AclTest, SyntaxErrorsFailTheStart) {
  struct Case {
    const char *list;
    const char *message;
  } cases[] = {
      {" +127.0.0.1", "check_acl: flag must be + or -: [ +127.0.0.1]"},
      {"+127.0.0.1,*10.0.0.1", "check_acl: flag must be + or -: [*10.0.0.1]"},
      {"+127.0.0.256", "check_acl: bad ip address: [+127.0.0.256]"},
      {"+127.0.0.1/33", "check_acl: bad subnet mask: 33 [+127.0.0.1/33]"},
      {"+127.0.0", "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
      {"127.0.0.1", "check_acl: flag must be + or -: [127.0.0.1]"}, // "1" is read as the flag
      {"+127.0.0.1,-10.0", "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> logs;
    EXPECT_EQ(
        start_engine({"listening_ports", "127.0.0.1:0", "access_control_list", c.list}, &logs),
        nullptr);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.message);
  }
}
