// The message records of save_message and send_org_message as the bridge reads them from
// the body's text: either record may also come in the array form (every field, in order),
// and a field given twice in the object form is refused before anything is stored.
#include "chat_fixture.hpp"
#include "store/db_state.hpp"

namespace varnel::testing {
namespace {

// Posts each body to the bridge as raw text and checks the exact reply, then counts the stored
// rows. One table of cases drives both commands: a refused body must leave both message tables as
// they were, and an accepted one must add one row to its own table. The cases share one store, so
// the totals run on from case to case. At the end the kept rows are read back through h.call,
// which shows which of the given fields were stored and which were replaced.
class MessageRecords : public ChatBridge {
 protected:
  // The reply's result, or "error: …".
  std::string send(const std::string& command, const std::string& body) {
    // The body goes out as the text it was given. Building it as a json value first would merge a
    // repeated key into one, and the duplicate-field cases would then test nothing.
    auto r = post_ipc(port, token, command, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (j.contains("error")) return "error: " + j["error"].get<std::string>();
    return j["ok"].dump();
  }
  std::int64_t count(const std::string& table) {
    auto g = h.db().lock();
    // A table name cannot be a bound parameter in SQL, so it is joined into the statement.
    auto r = g->conn().query_one("SELECT count(*) FROM " + table, {}, [](const store::Row& row) { return row.i64(0); });
    // A failed query gives -1, which no running total can equal, since the totals start at 0 and
    // only grow.
    return r ? *r : -1;
  }
};

TEST_F(MessageRecords, ArrayFormAndRepeatedFields) {
  conversation("c1");
  struct Case {
    const char* command;
    const char* body;
    // Must not be null: the loop reads its first character to tell a refusal from an acceptance.
    const char* error;  // "" when accepted
  };
  const std::string m = "invalid args `msg` for command `save_message`: ";
  const std::string o = "invalid args `msg` for command `send_org_message`: ";
  const std::vector<Case> cases = {
      {"save_message", R"({"msg":[null,"c1","user","from an array",null,null]})", ""},
      {"save_message", R"({"msg":["7","c1","assistant","ids and times ignored","[]","2000-01-01 00:00:00"]})", ""},
      {"save_message", R"({"msg":[null,"c1","user","five",null]})",
       "invalid length 5, expected struct Message with 6 elements"},
      {"save_message", R"({"msg":[]})", "invalid length 0, expected struct Message with 6 elements"},
      {"save_message", R"({"msg":[null,"c1","user","seven",null,null,"x"]})",
       "invalid length 7, expected fewer elements in array"},
      {"save_message", R"({"msg":[null,"c1",5,"typed",null,null]})", "invalid type: integer `5`, expected a string"},
      {"save_message", R"({"msg":[1,"c1","user","numeric id",null,null]})",
       "invalid type: integer `1`, expected a string"},
      {"save_message", R"({"msg":{"conversation_id":"c1","role":"user","role":"system","content":"x"}})",
       "duplicate field `role`"},
      {"save_message", R"({"msg":{"conversation_id":"c1","role":"user","content":"a","content":"b"}})",
       "duplicate field `content`"},
      // Keys the record does not read may repeat, and so may keys of other arguments.
      {"save_message", R"({"msg":{"conversation_id":"c1","role":"user","content":"x","extra":1,"extra":2}})", ""},
      {"save_message", R"({"other":{"a":1,"a":2},"msg":{"conversation_id":"c1","role":"user","content":"y"}})", ""},
      // The organisation message reads its forms by the same rules.
      {"send_org_message", R"({"msg":{"sender":"Me","recipient":"Ada","content":"hello"}})", ""},
      {"send_org_message", R"({"msg":[null,"Me","Ada","from an array",null,null]})", ""},
      {"send_org_message", R"({"msg":["9","Ada","Me","kept","{\"k\":1}","2000-01-01 00:00:00"]})", ""},
      {"send_org_message", R"({"msg":[null,"Me","Ada","five",null]})",
       "invalid length 5, expected struct OrgMessage with 6 elements"},
      {"send_org_message", R"({"msg":[null,"Me","Ada","seven",null,null,"x"]})",
       "invalid length 7, expected fewer elements in array"},
      {"send_org_message", R"({"msg":[null,"Me",7,"typed",null,null]})",
       "invalid type: integer `7`, expected a string"},
      {"send_org_message", R"({"msg":"Me"})", "invalid type: string \"Me\", expected struct OrgMessage"},
      {"send_org_message", R"({"msg":{"sender":"Me","sender":"Eve","recipient":"Ada","content":"c"}})",
       "duplicate field `sender`"},
  };
  std::int64_t saved = 0, sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const bool org = std::string(c.command) == "send_org_message";
    auto r = send(c.command, c.body);
    if (*c.error) {
      EXPECT_EQ(r, "error: " + (org ? o : m) + c.error);
    } else {
      EXPECT_EQ(r, "null");
      (org ? sent : saved) += 1;
    }
    // Both tables are counted after every case, so a refused body that left a row, or a row put in
    // the wrong table, fails under the trace of the body that caused it.
    EXPECT_EQ(count("messages"), saved);
    EXPECT_EQ(count("org_messages"), sent);
  }
  auto rows = h.call("get_messages", {{"conversationId", "c1"}});
  ASSERT_TRUE(rows) << rows.error();
  // Four accepted save_message cases: the two array forms, the one with a repeated unread key, and
  // the one whose other argument repeats a key. They come back in the order sent, so index 1 is
  // the assistant's row.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0]["content"], "from an array");
  EXPECT_EQ((*rows)[1]["role"], "assistant");
  EXPECT_EQ((*rows)[1]["tool_calls"], "[]");
  EXPECT_NE((*rows)[1]["created_at"], "2000-01-01 00:00:00");
  auto contacts = h.call("get_contacts");
  ASSERT_TRUE(contacts) << contacts.error();
  // Three messages were kept, two to Ada and one from her, yet she is one contact, and "Me" is
  // none.
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ((*contacts)[0]["name"], "Ada");
  auto org = h.call("get_org_messages");
  ASSERT_TRUE(org) << org.error();
  ASSERT_EQ(org->size(), 3u);
  EXPECT_EQ((*org)[1]["content"], "from an array");
  EXPECT_EQ((*org)[2]["sender"], "Ada");
  EXPECT_EQ((*org)[2]["metadata"], "{\"k\":1}");
  // The third message gave its own id "9" and a time. Its metadata is kept as given, but neither
  // of those two is.
  EXPECT_NE((*org)[2]["id"], "9");
  EXPECT_NE((*org)[2]["created_at"], "2000-01-01 00:00:00");
}

}  // namespace
}  // namespace varnel::testing
