// The phone's folder browser, folder creation confined to the chosen folder, and its
// answers to decision points.
#include <gtest/gtest.h>

#include "phone_frames.hpp"
#include "phone_fixture.hpp"
#include "relay/phone_handler.hpp"
#include "relay/remote_folders.hpp"

namespace varnel::relay::testing {
namespace remote_folders_cases {
namespace {

using namespace std::chrono_literals;

// Hands phone frames straight to relay_handle_phone_message and checks what comes of them: the
// directory_list frame put on the queue, the folders on disk, or the decision row and its event.
// The folder tests go through reply, which sends one frame and takes the next one off the queue,
// so a request that should stay unanswered calls the handler directly. The decision tests start
// from a seeded pending row and read the result back with SQL. Both fixtures bind the phone before
// a frame is handled.
class RemoteFolders : public PhoneTest {
 protected:
  RemoteFolders() { bind_phone(); }
  // Waits up to next_frame's default of five seconds. ASSERT cannot be used in a function that
  // returns a value, so a missing frame is recorded as a failure and an empty object is returned
  // in its place.
  json reply(const json& frame) {
    relay_handle_phone_message(*service, frame);
    auto f = next_frame(q);
    EXPECT_TRUE(f.has_value());
    return f ? *f : json::object();
  }
  // Keeps the order of the frame, so comparing the result checks the sorting as well as the set of
  // names.
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& d : list["directories"]) out.push_back(d["name"]);
    return out;
  }
};

// Byte order puts capitals before small letters, hence Docs and Target ahead of linked and src.
// The skipped names are matched by exact case: target is left out while Target stays, which needs
// a file system that tells the two apart. A link to a folder is listed like a folder; a plain file
// is not.
TEST_F(RemoteFolders, ListsSubfoldersInByteOrderAndSkipsTheHiddenAndBuildOnes) {
  const auto root = home.path() / "pick";
  for (const char* d : {".git", ".varnel", "node_modules", "target", "src", "Docs", "Target"})
    fs::create_directories(root / d);
  write_file(root / "file.txt", "not a folder");
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", root / "linked");
  auto f = reply(action("browse_directories", {{"path", root.string()}}));
  EXPECT_EQ(f["type"], "directory_list");
  EXPECT_EQ(f["current_path"], root.string());
  EXPECT_EQ(f["parent_path"], home.path().string());
  EXPECT_EQ(names(f), (std::vector<std::string>{"Docs", "Target", "linked", "src"}));
  EXPECT_EQ(f["directories"][0]["path"], (root / "Docs").string());
  // The flag belongs to replies to a create request, so its absence marks a plain listing.
  EXPECT_FALSE(f.contains("created_success"));
}

TEST_F(RemoteFolders, BrowseWithoutAPathListsHome) {
  fs::create_directories(home.path() / "Projects");
  // Null stands for a frame without the member, and the others for an empty text and a value of
  // the wrong type. All three fall back to home.
  for (const json& path : {json(nullptr), json(""), json(5)}) {
    json frame = action("browse_directories", json::object());
    if (!path.is_null()) frame["path"] = path;
    auto f = reply(frame);
    EXPECT_EQ(f["current_path"], home.path().string());
    auto n = names(f);
    // Looks for the one name instead of comparing the whole list, since home may hold other
    // folders.
    EXPECT_NE(std::find(n.begin(), n.end(), "Projects"), n.end());
  }
}

// The phone still gets a full answer, with an empty array and the path it asked for. The parent is
// worked out from the text, so it is given although /no/such does not exist either.
TEST_F(RemoteFolders, AMissingFolderListsNothing) {
  auto f = reply(action("browse_directories", {{"path", "/no/such/place"}}));
  EXPECT_EQ(f["current_path"], "/no/such/place");
  EXPECT_EQ(f["parent_path"], "/no/such");
  EXPECT_EQ(f["directories"], json::array());
}

// A trailing slash is ignored, so /home/u/ has the parent /home. A relative name of one part has
// an empty parent, which is different from none: only the root and the empty path give nullopt.
TEST_F(RemoteFolders, ParentPaths) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  } cases[] = {{"/", std::nullopt},   {"", std::nullopt}, {"/home", "/"}, {"/home/u", "/home"},
               {"/home/u/", "/home"}, {"docs", ""},       {"a/b", "a"},   {"//x", "/"}};
  for (const auto& c : cases) EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
  EXPECT_EQ(reply(action("browse_directories", {{"path", "/"}}))["parent_path"], nullptr);
}

TEST_F(RemoteFolders, CreateMakesTheFolderAndListsTheParent) {
  const auto parent = home.path() / "work";
  fs::create_directories(parent / "old");
  // The name may have several parts, and the missing ones in between are made too. The reply lists
  // the chosen parent, not the new folder, so new appears beside old.
  auto made = reply(action("create_directory_remote", {{"parent_path", parent.string()}, {"name", "new/deep"}}));
  EXPECT_TRUE(fs::is_directory(parent / "new" / "deep"));
  EXPECT_EQ(made["current_path"], parent.string());
  EXPECT_EQ(made["created_success"], true);
  EXPECT_EQ(names(made), (std::vector<std::string>{"new", "old"}));
  // A folder that already exists counts as success, so repeating a request does no harm.
  auto again = reply(action("create_directory_remote", {{"parent_path", parent.string()}, {"name", "old"}}));
  EXPECT_EQ(again["created_success"], true);
}

// Each name leaves the folder, or fails, in its own way: climbing at once, climbing after a part
// that does not exist, an absolute path, which would replace the parent when joined, a link that
// leads outside, and a plain file where a folder is needed. The reply still names the chosen
// parent.
TEST_F(RemoteFolders, CreateNeverWritesOutsideTheChosenFolder) {
  const auto parent = home.path() / "work";
  fs::create_directories(parent);
  fs::create_directories(home.path() / "outside");
  fs::create_directory_symlink(home.path() / "outside", parent / "exit");
  write_file(parent / "file", "x");
  for (const std::string& name : std::vector<std::string>{"../escaped", "a/../../escaped",
                                                          (home.path() / "abs").string(), "exit/inner", "file/sub"}) {
    auto f = reply(action("create_directory_remote", {{"parent_path", parent.string()}, {"name", name}}));
    EXPECT_EQ(f["created_success"], false) << name;
    EXPECT_EQ(f["current_path"], parent.string());
  }
  // Both climbing names resolve to this path: work/a/../../escaped goes up from a to work, then to
  // home.
  EXPECT_FALSE(fs::exists(home.path() / "escaped"));
  EXPECT_FALSE(fs::exists(home.path() / "abs"));
  EXPECT_FALSE(fs::exists(home.path() / "outside" / "inner"));
}

// A NUL would end the text where the system reads it: the phone's folder is then no
// folder, and a name with one makes nothing.
TEST_F(RemoteFolders, APathOrANameWithANulIsNoFolder) {
  const auto root = home.path() / "pick";
  fs::create_directories(root / "folder" / "child");
  fs::create_directories(home.path() / "elsewhere" / "other");
  // Built by count, because a string made from a literal would stop at the NUL and be empty.
  const std::string nul(1, '\0');
  // The folders are laid out so that a misread path lists something. Cut at the NUL, each path is
  // pick/folder, which holds child; resolved as text, the first leads to elsewhere, which holds
  // other. An empty list rules out both readings.
  for (const std::string& path : {(root / "folder").string() + nul + "/../../elsewhere",
                                  (root / "folder").string() + nul, (root / "folder").string() + nul + "x"}) {
    auto f = reply(action("browse_directories", {{"path", path}}));
    EXPECT_EQ(f["directories"], json::array()) << f.dump();
  }
  // Cut at the NUL, the first two names would make pick/made, and the third parent would become
  // pick itself, with the same result.
  struct Case {
    std::string parent, name;
  } cases[] = {
      {root.string(), "made" + nul + "evil"}, {root.string(), "made" + nul}, {root.string() + nul + "/x", "made"}};
  for (const auto& c : cases) {
    auto f = reply(action("create_directory_remote", {{"parent_path", c.parent}, {"name", c.name}}));
    EXPECT_EQ(f["created_success"], false) << f.dump();
  }
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_FALSE(fs::exists(root / "x"));
}

// A member that is missing or not a string drops the request without an answer, unlike a name that
// is refused, which is answered with created_success false.
TEST_F(RemoteFolders, CreateWithAMissingMemberSendsNothing) {
  relay_handle_phone_message(*service, action("create_directory_remote", {{"parent_path", home.path().string()}}));
  relay_handle_phone_message(*service, action("create_directory_remote", {{"name", "x"}}));
  relay_handle_phone_message(*service, action("create_directory_remote", {{"parent_path", 3}, {"name", "x"}}));
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
}

// Seeds task t1 with one pending decision d1 that offers a and b, so each test starts from an
// undecided row.
class Decisions : public PhoneTest {
 protected:
  Decisions() {
    bind_phone();
    task("t1", std::nullopt);
    exec(
        "INSERT INTO decision_points (id, task_id, phase, question, options_json, chosen_by, status, created_at) "
        "VALUES ('d1', 't1', 'plan', 'Which way?', '[\"a\",\"b\"]', '', 'pending', '2026-01-01')");
  }
};

TEST_F(Decisions, ResolvingStoresTheChoiceAndAnnouncesTheRow) {
  relay_handle_phone_message(*service,
                             action("resolve_decision_remote", {{"decision_id", "d1"}, {"chosen_option", "b"}}));
  // Joining text with NULL gives NULL in SQL, so the rationale is tested with IS NULL, which
  // yields 1 here. The frame names no chooser, and mobile_user is stored for it.
  EXPECT_EQ(text("SELECT chosen_option || '|' || chosen_by || '|' || status || '|' || (rationale IS NULL) "
                 "FROM decision_points WHERE id = 'd1'"),
            "b|mobile_user|decided|1");
  auto ev = named("decision-resolved");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["id"], "d1");
  EXPECT_EQ(ev[0]["task_id"], "t1");
  EXPECT_EQ(ev[0]["chosen_option"], "b");
  EXPECT_EQ(ev[0]["chosen_by"], "mobile_user");
  EXPECT_EQ(ev[0]["rationale"], nullptr);
  // The event carries the whole row, so this count changes when a member is added or dropped.
  EXPECT_EQ(ev[0].size(), 13u);
  // Whatever reaches the phone for it is the fresh snapshot.
  if (auto f = next_frame(q, 300ms)) {
    EXPECT_EQ((*f)["type"], "sync");
  }
}

TEST_F(Decisions, ChosenByAndRationaleFollowTheirTypes) {
  // The number 9 is not a string, so chosen_by takes its default, while the rationale is a string
  // and is stored.
  relay_handle_phone_message(
      *service, action("resolve_decision_remote",
                       {{"decision_id", "d1"}, {"chosen_option", "a"}, {"chosen_by", 9}, {"rationale", "cheaper"}}));
  EXPECT_EQ(text("SELECT chosen_by || '|' || rationale FROM decision_points WHERE id = 'd1'"), "mobile_user|cheaper");
  // An empty string is still a string, so it is stored as it is and does not become the default.
  // The decision was already resolved; resolving it again overwrites the row, and the absent
  // rationale replaces cheaper with NULL.
  relay_handle_phone_message(
      *service, action("resolve_decision_remote", {{"decision_id", "d1"}, {"chosen_option", "a"}, {"chosen_by", ""}}));
  EXPECT_EQ(text("SELECT chosen_by || '|' || (rationale IS NULL) FROM decision_points WHERE id = 'd1'"), "|1");
}

TEST_F(Decisions, NothingHappensWithoutAnIdOrOptionAndNoEventForAnUnknownId) {
  relay_handle_phone_message(*service, action("resolve_decision_remote", {{"decision_id", "d1"}}));
  relay_handle_phone_message(*service, action("resolve_decision_remote", {{"chosen_option", "a"}}));
  EXPECT_EQ(text("SELECT status FROM decision_points WHERE id = 'd1'"), "pending");
  // This frame is complete but its id matches no row, so no event is sent. The check below also
  // covers the two incomplete frames above.
  relay_handle_phone_message(*service,
                             action("resolve_decision_remote", {{"decision_id", "zz"}, {"chosen_option", "a"}}));
  EXPECT_TRUE(named("decision-resolved").empty());
  // The mission is not resumed: no task-update or turn is started by a decision.
  EXPECT_TRUE(named("task-update").empty());
}

}  // namespace
}  // namespace remote_folders_cases
}  // namespace varnel::relay::testing
