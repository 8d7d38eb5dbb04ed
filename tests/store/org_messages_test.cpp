/*
 * Drives the message commands through the dispatcher on a database made by the real start-up. One
 * test sends through the command itself and reads the result back; the ordering test inserts rows
 * directly, because the command sets its own time. "Me" is the user's own side of a conversation,
 * and contacts are the other names found as sender or recipient.
 */
#include <gtest/gtest.h>

#include "store/org_messages.hpp"
#include "library_fixture.hpp"

using namespace varnel;

namespace {

class OrgMessages : public varnel::testing::LibraryTest {
 public:
  // Writes a row with a chosen time, which send_org_message would not keep. The texts are pasted
  // between SQL quotes, so they must not contain a single quote.
  void send(const std::string& from, const std::string& to, const std::string& content, const std::string& at) {
    exec("INSERT INTO org_messages (sender, recipient, content, created_at) VALUES ('" + from + "', '" + to + "', '" +
         content + "', '" + at + "')");
  }
  std::vector<std::string> names(const ojson& contacts) {
    std::vector<std::string> out;
    for (const auto& c : contacts) out.push_back(c["name"]);
    return out;
  }
};

TEST_F(OrgMessages, SendIgnoresIdAndTimeAndListsInOrder) {
  // With no messages both listings give an empty array, not null or an error.
  for (const char* cmd : {"get_org_messages", "get_contacts"}) EXPECT_EQ(dispatcher.call(cmd)->dump(), "[]") << cmd;
  // The given id and time must be ignored: the row gets id 1, returned as text, and a time of its
  // own.
  auto r = dispatcher.call("send_org_message", {{"msg",
                                                 {{"id", "77"},
                                                  {"sender", "Me"},
                                                  {"recipient", "A"},
                                                  {"content", "hello"},
                                                  {"created_at", "1999-01-01 00:00:00"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto list = dispatcher.call("get_org_messages");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "1");
  EXPECT_NE((*list)[0]["created_at"], "1999-01-01 00:00:00");
  EXPECT_TRUE((*list)[0]["metadata"].is_null());
  auto contacts = dispatcher.call("get_contacts");
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ((*contacts)[0]["name"], "A");
  EXPECT_EQ((*contacts)[0]["last_message"], "hello");

  auto bad = dispatcher.call("send_org_message", {{"msg", {{"sender", "Me"}, {"content", "x"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `msg` for command `send_org_message`: missing field `recipient`");
}

// Newest time per name gives A 13:00, B 11:00, C and D 09:00, me 08:00. The 12:00 note from Me to
// Me adds no contact, while "me" is a different name because case counts.
TEST_F(OrgMessages, ContactsComeFromEitherSideNewestFirst) {
  send("A", "Me", "from A", "2024-01-01 10:00:00");
  send("Me", "B", "to B", "2024-01-01 11:00:00");
  send("C", "D", "between agents", "2024-01-01 09:00:00");
  send("Me", "Me", "note to self", "2024-01-01 12:00:00");
  send("Me", "me", "lower case", "2024-01-01 08:00:00");
  send("Me", "A", "to A later", "2024-01-01 13:00:00");
  auto contacts = dispatcher.call("get_contacts");
  ASSERT_TRUE(contacts) << contacts.error();
  EXPECT_EQ(names(*contacts), (std::vector<std::string>{"A", "B", "C", "D", "me"}));
  // A both sent and received: the newer of the two is shown.
  EXPECT_EQ((*contacts)[0]["last_message"], "to A later");
  EXPECT_EQ((*contacts)[0]["last_message_at"], "2024-01-01 13:00:00");

  auto with_a = dispatcher.call("get_contact_messages", {{"contact", "A"}});
  // Both directions between Me and A are listed, oldest first. C wrote to D and not to Me, so C is
  // a contact with no messages, and an unknown name gives the same empty array.
  ASSERT_EQ(with_a->size(), 2u);
  EXPECT_EQ((*with_a)[0]["content"], "from A");
  EXPECT_EQ(dispatcher.call("get_contact_messages", {{"contact", "C"}})->dump(), "[]");
  EXPECT_EQ(dispatcher.call("get_contact_messages", {{"contact", "nobody"}})->dump(), "[]");
}

TEST_F(OrgMessages, PoisonedLockText) {
  // A poisoned state must come back as an error text from the command.
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_contacts").error(), "Failed to lock db");
}

}  // namespace
