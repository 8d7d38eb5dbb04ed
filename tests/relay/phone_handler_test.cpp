// The phone's frames as the handler takes them: what an unbound phone and bad frames
// get, and the read_file checks against the task's folder, the data folder included.
#include <gtest/gtest.h>

#include "phone_fixture.hpp"
#include "relay/binding_state.hpp"
#include "relay/phone_handler.hpp"

namespace varnel::relay::testing {
namespace phone_handler_cases {
namespace {

using namespace std::chrono_literals;

json read_file(const std::string& task_id, const json& path) {
  return json{{"type", "action"}, {"action", "read_file"}, {"task_id", task_id}, {"path", path}};
}

class PhoneHandler : public PhoneTest {
 protected:
  PhoneHandler() {
    ws = home.path() / "proj";
    write_file(ws / "notes.txt", "hello phone");
    write_file(home.path() / "secret.txt", "outside");
    write_file(home.path() / "proj-extra" / "other.txt", "sibling");
  }
  // The reply to one read_file, which must name the sent task and path.
  json reply_to(const std::string& task_id, const json& path) {
    relay_handle_phone_message(*service, read_file(task_id, path));
    auto f = next_frame(q, 20s);
    EXPECT_TRUE(f.has_value());
    if (!f) return json::object();
    EXPECT_EQ((*f)["type"], "file_content");
    EXPECT_EQ((*f)["task_id"], task_id);
    EXPECT_EQ((*f)["path"], path.is_string() ? path : json(""));
    EXPECT_EQ((*f)["note"], "");
    return *f;
  }
  fs::path ws;
};

TEST_F(PhoneHandler, AnUnboundPhoneGetsNothingButTheBindingSteps) {
  task("t1", ws);
  relay_handle_phone_message(*service, json{{"type", "request_sync"}});
  relay_handle_phone_message(*service, read_file("t1", "notes.txt"));
  relay_handle_phone_message(*service, json{{"type", "action"}, {"action", "browse_directories"}});
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
  // A phone bound earlier is cut off while a binding window is open.
  bind_phone();
  exec("INSERT OR REPLACE INTO vr_config (key, value) VALUES ('bind_until', '" +
       std::to_string(relay_now_ms() + 60'000) + "')");
  relay_handle_phone_message(*service, read_file("t1", "notes.txt"));
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
}

TEST_F(PhoneHandler, BadFramesAreDroppedWithoutAReply) {
  bind_phone();
  task("t1", ws);
  for (const json& frame :
       {json::array({1, 2}), json("text"), json(nullptr), json::object(), json{{"type", 7}, {"action", "read_file"}},
        json{{"type", "hello"}}, json{{"type", "peer"}}, json{{"type", "action"}, {"action", "request_sync"}},
        json{{"type", "action"}, {"action", "Read_File"}, {"task_id", "t1"}, {"path", "notes.txt"}},
        json{{"type", "action"}, {"action", "read_file "}, {"task_id", "t1"}, {"path", "notes.txt"}},
        json{{"type", "action"}, {"task_id", "t1"}, {"path", "notes.txt"}}, json{{"type", "unknown"}}})
    relay_handle_phone_message(*service, frame);
  EXPECT_FALSE(next_frame(q, 300ms).has_value());
}

TEST_F(PhoneHandler, ReadFileSendsThePreviewOfAFileInTheTask) {
  bind_phone();
  task("t1", ws);
  auto f = reply_to("t1", "notes.txt");
  EXPECT_EQ(f["kind"], "text");
  EXPECT_EQ(f["content"], "hello phone");
  // An absolute path inside the folder is as good as a relative one.
  EXPECT_EQ(reply_to("t1", (ws / "notes.txt").string())["content"], "hello phone");
}

TEST_F(PhoneHandler, ReadFileRefusals) {
  bind_phone();
  task("t1", ws);
  task("nofolder", std::nullopt);
  task("home", home.path());
  fs::create_symlink(home.path() / "secret.txt", ws / "link.txt");
  fs::create_directories(home.path() / ".varnel");
  write_file(home.path() / ".varnel" / "notes.md", "data folder");
  struct Case {
    std::string task_id;
    json path;
    std::string want;
  } cases[] = {
      {"t1", "", "没有文件路径"},
      {"t1", 42, "没有文件路径"},
      {"nofolder", "notes.txt", "这个任务没有文件夹"},
      {"absent", "notes.txt", "这个任务没有文件夹"},
      {"t1", "missing.txt", "找不到这个文件"},
      // The name up to a NUL is a file of the task: the whole name is none.
      {"t1", std::string("notes.txt\0.png", 14), "找不到这个文件"},
      {"t1", std::string("notes.txt\0", 10), "找不到这个文件"},
      {"t1", "../secret.txt", "不在这个任务里"},
      {"t1", "../nothing-there.txt", "找不到这个文件"},
      {"t1", "link.txt", "不在这个任务里"},
      {"t1", "../proj-extra/other.txt", "不在这个任务里"},
      {"t1", (home.path() / "proj-extra" / "other.txt").string(), "不在这个任务里"},
      // A task folder of HOME must not hand out the app's own data folder.
      {"home", ".varnel/chats.db", "不在这个任务里"},
      {"home", ".varnel/notes.md", "不在这个任务里"},
  };
  for (const auto& c : cases) {
    auto f = reply_to(c.task_id, c.path);
    EXPECT_EQ(f["kind"], "text") << c.path;
    EXPECT_EQ(f["content"], c.want) << c.task_id << " " << c.path;
  }
  // A file of HOME outside the data folder is still the task's.
  EXPECT_EQ(reply_to("home", "secret.txt")["content"], "outside");
}

TEST_F(PhoneHandler, ATaskIdSentAsANumberCountsAsEmpty) {
  bind_phone();
  task("t1", ws);
  relay_handle_phone_message(*service,
                             json{{"type", "action"}, {"action", "read_file"}, {"task_id", 1}, {"path", "notes.txt"}});
  auto f = next_frame(q);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["task_id"], "");
  EXPECT_EQ((*f)["content"], "这个任务没有文件夹");
}

}  // namespace
}  // namespace phone_handler_cases
}  // namespace varnel::relay::testing
