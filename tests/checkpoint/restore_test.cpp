// Conversation checkpoints and their restore on a real store and a real git.
#include "checkpoint/restore.hpp"
#include "checkpoint/shadow_repo.hpp"

#include <map>

#include "fixture.hpp"
#include "support/wait.hpp"

namespace varnel::checkpoint::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Changes files in a workspace the way an agent would, restores to an earlier message through the
// dispatcher, and checks the files, the reply and the store. The table test runs short sequences
// of adds, updates and deletes and compares the whole workspace with a copy taken at the message.
// The single tests cover what a checkpoint records, which requests are refused, how the
// conversation is cut back, and what happens to rows without a message or files that cannot be
// written. This helper takes the copies, as a map from relative path to content; folders do not
// appear in it.
Files files_of(const fs::path& ws) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && (it->path().filename() == ".varnel" || it->path().filename() == ".git")) {
      // The snapshots live under .varnel, and git keeps its own files in .git. Without this skip,
      // bookkeeping written between the two copies would count as a change to the workspace.
      it.disable_recursion_pending();
      continue;
    }
    // Paths are relative with forward slashes, so they match the names written in the tables.
    if (it->is_regular_file()) out[fs::relative(it->path(), ws).generic_string()] = *slurp(it->path());
  }
  return out;
}

struct Change {
  std::string path;
  std::optional<std::string> after;  // absent: delete
};
struct RestoreCase {
  std::string name;
  Files before_message;         // the workspace when the user's message arrives
  std::vector<Change> earlier;  // changes of the task before the message (the snapshot covers them)
  std::vector<Change> later;    // changes after the message, undone by the restore
};

class RestoreTable : public CheckpointFixture, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTable, EveryFileEndsAsItWasAtTheMessage) {
  const auto& c = GetParam();
  // Written directly, with no operation_log row, so the checkpoint does not snapshot these files.
  // Unless an earlier change touches them too, only the original content logged by the later
  // changes can bring them back.
  for (const auto& [p, t] : c.before_message) put(ws / p, t);
  for (const auto& ch : c.earlier) agent_change(ch.path, ch.after);
  // Taken after the earlier changes and before the message, so it is the state the restore must
  // reach.
  const Files expected = files_of(ws);
  auto msg = user_message("restore point");
  for (const auto& ch : c.later) agent_change(ch.path, ch.after);
  auto r =
      dispatcher->call("restore_conversation_checkpoint", {{"taskId", "t1"}, {"userMessageId", msg}, {"mode", "code"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["errors"], ojson::array());
  // Counts logged operations and not files: UpdateTwice touches one file and reports 2.
  EXPECT_EQ((*r)["ops_reverted"], static_cast<std::int64_t>(c.later.size()));
  EXPECT_EQ(files_of(ws), expected);
}

const Files kTwo = {{"a.txt", "A0"}, {"dir/b.txt", "B0"}};
// Two cases show the two sources of a restore. In UpdateTwice nothing was logged before the
// message, so a.txt has no snapshot; the later rows hold the originals "A0" and "A1", and the
// older one must win, giving "A0". In UpdateTwiceCoveredBySnapshot the earlier change to "A-" puts
// the file in the snapshot, and the restore must end at "A-", not at "A0".
INSTANTIATE_TEST_SUITE_P(
    Sequences, RestoreTable,
    ::testing::Values(
        RestoreCase{"UpdateOnce", kTwo, {}, {{"a.txt", "A1"}}},
        RestoreCase{"UpdateTwice", kTwo, {}, {{"a.txt", "A1"}, {"a.txt", "A2"}}},
        RestoreCase{"UpdateTwiceCoveredBySnapshot", kTwo, {{"a.txt", "A-"}}, {{"a.txt", "A1"}, {"a.txt", "A2"}}},
        RestoreCase{"AddThenUpdate", kTwo, {}, {{"new.txt", "N1"}, {"new.txt", "N2"}}},
        RestoreCase{"AddThenDelete", kTwo, {}, {{"new.txt", "N1"}, {"new.txt", std::nullopt}}},
        RestoreCase{"AddInNewFolder", {}, {}, {{"deep/er/new.txt", "N1"}}},
        RestoreCase{"DeleteWithItsFolder", kTwo, {}, {{"dir/b.txt", std::nullopt}}},
        RestoreCase{"UpdateThenDelete", kTwo, {}, {{"a.txt", "A1"}, {"a.txt", std::nullopt}}},
        RestoreCase{"DeleteThenAdd", kTwo, {}, {{"a.txt", std::nullopt}, {"a.txt", "A9"}}},
        RestoreCase{
            "DeleteThenAddCoveredBySnapshot", kTwo, {{"a.txt", "A-"}}, {{"a.txt", std::nullopt}, {"a.txt", "A9"}}},
        RestoreCase{"AddedBeforeAndChangedAfter", kTwo, {{"n.txt", "N0"}}, {{"n.txt", "N1"}, {"a.txt", "A1"}}},
        RestoreCase{"DeletedBeforeThenAddedAfter", kTwo, {{"dir/b.txt", std::nullopt}}, {{"dir/b.txt", "B1"}}}),
    [](const auto& info) { return info.param.name; });

using Restore = CheckpointFixture;

TEST_F(Restore, CheckpointsRecordTheActiveMessageAndSnapshotChangedFiles) {
  auto first = user_message("start");
  EXPECT_EQ(text("SELECT snapshot_hash FROM conversation_checkpoints WHERE user_message_id = ?1", {first}), "");
  EXPECT_FALSE(fs::exists(ws / ".varnel/snapshots"));  // nothing changed yet: no git at all
  agent_change("a.txt", "A1");
  agent_change("gone.txt", "G");
  // Added and deleted again before the next message, so there is no file left to snapshot.
  agent_change("gone.txt", std::nullopt);
  fs::create_directories(ws / "folder");
  // Two rows a snapshot must pass over: one names a folder, the other is already marked reverted.
  // The reverted file is then written to disk, so only its mark can be what keeps it out.
  exec("INSERT INTO operation_log (task_id, tool_name, file_path, reverted) VALUES ('t1', 'x', '" +
       (ws / "folder").string() + "', 0), ('t1', 'x', '" + (ws / "reverted.txt").string() + "', 1)");
  put(ws / "reverted.txt", "r");
  auto second = user_message("next");
  EXPECT_EQ(scalar("SELECT active_user_message_id FROM tasks WHERE id = 't1'"), second);
  const std::string hash =
      text("SELECT snapshot_hash FROM conversation_checkpoints WHERE user_message_id = ?1", {second});
  ASSERT_FALSE(hash.empty());
  auto log = read_snapshot_log(ensure_shadow_repo(ws.string()), 1);
  EXPECT_EQ(log.at(0).label, "snapshot: ckpt:msg:" + std::to_string(second));
  // Of all the logged paths only a.txt was copied. files_of skips the .git folder, so just the
  // copied files are compared.
  EXPECT_EQ(files_of(ws / ".varnel/snapshots"), (Files{{"a.txt", "A1"}}));
  // Same files again: no new snapshot, and the replaced row carries no hash.
  {
    // The block ends the guard's life before text() and the dispatcher need the lock.
    auto g = db->lock();
    ASSERT_TRUE(create_conversation_checkpoint(g->conn(), "t1", "c1", second, ws.string()));
    // A task id with no row in tasks still gets its checkpoint, but there is no task to hold an
    // active message.
    ASSERT_TRUE(create_conversation_checkpoint(g->conn(), "nobody", "c1", 999, ws.string()));
    EXPECT_FALSE(active_user_message_id(g->conn(), "nobody"));
  }
  EXPECT_EQ(text("SELECT snapshot_hash FROM conversation_checkpoints WHERE user_message_id = ?1", {second}), "");

  auto listed = dispatcher->call("list_conversation_checkpoints", {{"conversationId", "c1"}});
  ASSERT_TRUE(listed) << listed.error();
  // The second message's checkpoint was made twice but replaced its row, so with the first message
  // and the made-up 999 there are three.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["user_message_id"], first);
  EXPECT_EQ((*listed)[2]["task_id"], "nobody");
  // ojson keeps keys in the order they were written, so this pins the order of the reply's fields
  // as well as their names.
  EXPECT_EQ((*listed)[0].begin().key(), "created_at");
  EXPECT_EQ(*dispatcher->call("list_conversation_checkpoints", {{"conversationId", "c2"}}), ojson::array());
}

TEST_F(Restore, RefusalsChangeNothing) {
  auto msg = user_message("do it");
  auto reply = user_message("done", "assistant");
  agent_change("a.txt", "A1");
  // A user message, so it would pass the check on the role; only its conversation makes it the
  // wrong one for t1.
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c2', 'user', 'elsewhere')");
  const auto elsewhere = scalar("SELECT MAX(id) FROM messages");
  auto call = [&](json args) { return dispatcher->call("restore_conversation_checkpoint", std::move(args)); };
  EXPECT_EQ(call({{"taskId", "t1"}, {"userMessageId", reply}}).error(), "Restore is only available on user messages.");
  EXPECT_EQ(call({{"taskId", "t1"}, {"userMessageId", elsewhere}}).error(), "Message not found in this conversation.");
  EXPECT_EQ(call({{"taskId", "t9"}, {"userMessageId", msg}}).error(), "Task not found: Query returned no rows");
  EXPECT_EQ(call({{"taskId", "t1"}, {"userMessageId", msg}, {"mode", "all"}}).error(),
            "mode must be 'code' or 'code_and_conversation'");
  // Checked once after all four refusals: the file keeps its change, the log row is still open and
  // both messages of c1 remain.
  EXPECT_EQ(slurp(ws / "a.txt"), "A1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operation_log WHERE reverted = 0"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1'"), 2);
}

TEST_F(Restore, ConversationModeTruncatesAndASecondRestoreFindsNothing) {
  auto first = user_message("first");
  agent_change("a.txt", "A1");
  user_message("reply", "assistant");
  auto second = user_message("second");
  agent_change("a.txt", "A2");
  std::vector<ojson> updates;
  auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name == "task-update") updates.push_back(p);
  });
  // No mode is given; the reply shows that the default cuts the conversation as well as restoring
  // the files.
  auto r = dispatcher->call("restore_conversation_checkpoint", {{"taskId", "t1"}, {"userMessageId", first}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
  EXPECT_EQ((*r)["mode"], "code_and_conversation");
  // Both changes came after the first message, though they are logged under different ones. The
  // file did not exist before the first change, so undoing them removes it.
  EXPECT_EQ((*r)["ops_reverted"], 2);
  // The reply and the second message go; the message restored to stays, which is why the same
  // restore can be asked for again below.
  EXPECT_EQ((*r)["messages_truncated"], 2);
  // One entry for the file, although two operations on it were undone.
  EXPECT_EQ((*r)["files_restored"], ojson::array({(ws / "a.txt").string()}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_checkpoints WHERE user_message_id = ?1", {second}), 0);
  // The task points back at the first message, so changes made from here on are logged under it.
  EXPECT_EQ(scalar("SELECT active_user_message_id FROM tasks WHERE id = 't1'"), first);
  // The event is waited for, since it need not have arrived when the call returns.
  ASSERT_TRUE(varnel::testing::eventually([&] { return !updates.empty(); }));
  EXPECT_EQ(updates[0].dump(), R"({"checkpoint_restored":true,"status":"message","task_id":"t1"})");

  auto again = dispatcher->call("restore_conversation_checkpoint", {{"taskId", "t1"}, {"userMessageId", first}});
  ASSERT_TRUE(again) << again.error();
  // The first restore marked its rows as reverted, so nothing is left to undo, and that is a
  // success and not an error.
  EXPECT_EQ((*again)["ops_reverted"], 0);
  EXPECT_EQ((*again)["messages_truncated"], 0);
  EXPECT_EQ((*again)["files_restored"], ojson::array());
}

TEST_F(Restore, UnmarkedRowsByTimeRelativePathsAndFailedWrites) {
  auto msg = user_message("go");
  // Rows recorded without a message are found by time; a relative path is the
  // workspace's file, never one in the process's folder.
  exec("UPDATE tasks SET active_user_message_id = NULL");
  // The task has no active message now, so this row is logged without one. The last argument logs
  // the bare "rel.txt", while the file itself is written in the workspace.
  agent_change("rel.txt", "R1", /*relative_path=*/true);
  // A deleted file whose place is now taken by a folder cannot be written back.
  exec_p(
      "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, action, existed_before) VALUES "
      "('t1', 'apply_patch', ?1, 'was a file', 'delete', 1)",
      {(ws / "blocked").string()});
  // The folder is not empty, so a file cannot simply take its place.
  fs::create_directories(ws / "blocked/inner");
  // Times made by datetime() are whole seconds, so rows written just after the message could carry
  // the same time as it. A minute's shift puts them clearly later.
  exec("UPDATE operation_log SET created_at = datetime('now', '+1 minute')");
  auto r =
      dispatcher->call("restore_conversation_checkpoint", {{"taskId", "t1"}, {"userMessageId", msg}, {"mode", "code"}});
  ASSERT_TRUE(r) << r.error();
  // Both rows count, including the one whose file could not be written; that path appears under
  // the errors and not among the restored files.
  EXPECT_EQ((*r)["ops_reverted"], 2);
  EXPECT_FALSE(fs::exists(ws / "rel.txt"));
  // The path is reported as it was logged, here relative, even though the file was found in the
  // workspace.
  EXPECT_EQ((*r)["files_restored"], ojson::array({"rel.txt"}));
  ASSERT_EQ((*r)["errors"].size(), 1u);
  EXPECT_TRUE(
      (*r)["errors"][0].get<std::string>().starts_with("Failed to restore " + (ws / "blocked").string() + ": "));
  // The row of the failed write is closed too, so a later restore does not take it up again.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operation_log WHERE reverted = 0"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace
}  // namespace varnel::checkpoint::testing
