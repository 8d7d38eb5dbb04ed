/*
 * Drives the inbox commands through the dispatcher and checks both their JSON answers and the rows
 * they leave behind. Items are seeded with plain SQL, since the tests need statuses and dates of
 * their own choosing. Messages then move an item's status forward depending on the sender, and the
 * listing, completion and result commands change what is shown as open. The last test poisons the
 * database lock to pin the error text callers receive.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "store/companion_inbox.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Inbox : public varnel::testing::LibraryTest {
 public:
  // The id and status are spliced into the SQL unescaped, so they must not contain quotes. Columns
  // not named here take the schema's defaults.
  void item(const std::string& id, const std::string& status = "pending") {
    exec("INSERT INTO tm_inbox (id, goal, status) VALUES ('" + id + "', 'goal of " + id + "', '" + status + "')");
  }
  std::string status(const std::string& id) { return text("SELECT status FROM tm_inbox WHERE id = '" + id + "'"); }
  // On success the result holds the new message's id as a JSON string.
  Result<ojson> message(const std::string& inbox, const std::string& sender) {
    return dispatcher.call(
        "add_inbox_message",
        {{"inboxId", inbox}, {"sender", sender}, {"msgType", "update"}, {"content", "hi"}, {"filePath", nullptr}});
  }
};

TEST_F(Inbox, DesktopMessagesAdvanceTheStatus) {
  item("a");
  item("b");
  auto id = message("a", "vr");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->get<std::string>().starts_with("msg_"));
  // Each message from "vr" moves the item one step: pending to accepted, then accepted to
  // in_progress, where a third message leaves it.
  EXPECT_EQ(status("a"), "accepted");
  ASSERT_TRUE(message("a", "vr"));
  EXPECT_EQ(status("a"), "in_progress");
  ASSERT_TRUE(message("a", "vr"));
  EXPECT_EQ(status("a"), "in_progress");
  // The sender is compared exactly. A different case or a trailing space makes it another sender,
  // whose messages leave the status alone.
  for (const char* other : {"tm:alice", "VR", "vr "}) ASSERT_TRUE(message("b", other));
  EXPECT_EQ(status("b"), "pending");
  // A message for an unknown item is stored rather than refused.
  ASSERT_TRUE(message("no such item", "vr"));

  auto msgs = dispatcher.call("get_inbox_messages", {{"inboxId", "a"}});
  ASSERT_TRUE(msgs) << msgs.error();
  ASSERT_EQ(msgs->size(), 3u);
  // Comparing the dumped text pins the key order as well as the values. The id and created_at
  // differ on each run, so they are copied from the answer itself.
  EXPECT_EQ((*msgs)[0].dump(), "{\"id\":" + (*msgs)[0]["id"].dump() +
                                   ",\"inbox_id\":\"a\",\"sender\":\"vr\",\"msg_type\":\"update\",\"content\":\"hi\","
                                   "\"file_path\":null,\"file_name\":null,\"created_at\":" +
                                   (*msgs)[0]["created_at"].dump() + "}");
  EXPECT_EQ(dispatcher.call("get_inbox_messages", {{"inboxId", "zzz"}})->dump(), "[]");
}

TEST_F(Inbox, MessageIdsNeverCollideWithinOneMillisecond) {
  item("a");
  std::set<std::string> ids;
  // The calls can follow each other faster than the clock's milliseconds advance, so the ids must
  // differ even when the time does not.
  for (int i = 0; i < 200; ++i) {
    auto id = message("a", "tm:x");
    ASSERT_TRUE(id) << id.error();
    ids.insert(id->get<std::string>());
  }
  EXPECT_EQ(ids.size(), 200u);
  // An id another writer already took is skipped over, not reported as a failure.
  std::string next = next_inbox_message_id();
  // Dropping the four characters of "msg_" leaves the number. If it is 1000, rows 1001 and 1002
  // are taken next, and the following message has to step past them.
  std::int64_t ms = std::stoll(next.substr(4));
  exec("INSERT INTO tm_inbox_messages (id, inbox_id) VALUES ('msg_" + std::to_string(ms + 1) + "', 'a'), ('msg_" +
       std::to_string(ms + 2) + "', 'a')");
  ASSERT_TRUE(message("a", "tm:x"));
  // 200 messages from the loop, 2 rows inserted by hand and 1 added after them. The id drawn
  // directly stored no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox_messages"), 203);
}

TEST_F(Inbox, ListingAndCompletion) {
  item("old");
  // The old date makes the order of the two listed items certain, and the NULL room_push has to be
  // read as 0.
  exec("UPDATE tm_inbox SET created_at = '2000-01-01 00:00:00', room_push = NULL WHERE id = 'old'");
  item("new");
  item("done", "completed");
  item("mine", "waiting");
  auto list = dispatcher.call("get_inbox_items");
  ASSERT_TRUE(list) << list.error();
  // Only "old" and "new" are listed: the completed and the waiting item are left out.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "new");
  EXPECT_EQ((*list)[1]["room_push"], 0);
  EXPECT_EQ((*list)[1]["room_joined"], 0);
  std::vector<std::string> keys;
  for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.back(), "completed_at");

  ASSERT_TRUE(dispatcher.call("set_inbox_room_joined", {{"id", "new"}, {"joined", true}}));
  EXPECT_EQ(dispatcher.call("get_inbox_items")->at(0)["room_joined"], 1);
  ASSERT_TRUE(dispatcher.call("update_inbox_goal", {{"id", "new"}, {"newGoal", "better"}}));
  EXPECT_EQ(text("SELECT goal FROM tm_inbox WHERE id = 'new'"), "better");

  // Declining records local time; a saved result records UTC time, in the same form.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(dispatcher.call("update_inbox_status", {{"id", "new"}, {"status", "rejected"}}));
  std::tm tm{};
  localtime_r(&before, &tm);
  char local[32];
  // The prefix stops at the hour, which leaves the minutes and seconds of the stored time out of
  // the comparison.
  std::strftime(local, sizeof local, "%Y-%m-%d %H", &tm);
  EXPECT_TRUE(text("SELECT completed_at FROM tm_inbox WHERE id = 'new'").starts_with(local));
  EXPECT_EQ(dispatcher.call("get_inbox_items")->size(), 1u);
  // Moving a rejected item back to in_progress must also clear its completion time.
  ASSERT_TRUE(dispatcher.call("update_inbox_status", {{"id", "new"}, {"status", "in_progress"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox WHERE id = 'new' AND completed_at IS NULL"), 1);

  // Both result columns are filled first, so that the save can be seen to clear them: the text is
  // passed as null and the file path is not passed at all.
  exec("UPDATE tm_inbox SET result_text = 'r', result_file_path = 'f' WHERE id = 'old'");
  ASSERT_TRUE(dispatcher.call("save_inbox_result", {{"id", "old"}, {"resultText", nullptr}}));
  // Each condition yields 1 when true, so the joined text is "completed" followed by three ones.
  // The second datetime allows for the clock ticking between the save and this query.
  EXPECT_EQ(text("SELECT status || (result_text IS NULL) || (result_file_path IS NULL) || "
                 "(completed_at = datetime('now') OR completed_at = datetime('now', '-1 seconds')) "
                 "FROM tm_inbox WHERE id = 'old'"),
            "completed111");
}

TEST_F(Inbox, PoisonedLockText) {
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("get_inbox_items").error(), "DB lock failed");
  EXPECT_EQ(message("a", "vr").error(), "DB lock failed");
}

}  // namespace
