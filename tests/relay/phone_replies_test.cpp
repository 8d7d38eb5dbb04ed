// The frames the phone receives, rendered from their records: each text is the one the
// desktop has always sent for the frame, byte for byte.
#include <gtest/gtest.h>

#include "relay/phone_replies.hpp"

namespace varnel::relay {
namespace {

// Builds one record for each shape of outgoing frame, renders it with frame_json and compares the
// dumped text with a fixed string. Members come out in alphabetical order whatever the order in
// the record, because the JSON object sorts its keys. The cases also fix how unset members look:
// parent_path and like_count appear as null, while created_success and the error frame's post_id
// are left out. A change to a record's members or defaults therefore shows up here as a changed
// text.
TEST(PhoneReplies, EachFrameRendersTheTextThePhoneReads) {
  struct Case {
    json frame;
    std::string text;
  };
  // The id is written before files here and comes after it in the expected text. The empty files
  // list has to stay in the output as [].
  const json tasks = json::array({{{"id", "t1"}, {"files", json::array()}}});
  // The entry is rendered by frame_json too, so the directory_list case also checks its name and
  // path. It has no type member, being part of a frame and not a frame.
  const json folders = json::array({frame_json(FolderEntry{"docs", "/home/u/docs"})});
  // Each case pairs a rendered frame with its full text. The two sync cases differ in the hosted
  // flags: {true, true} gives both as true, and {} gives both as false, still written out.
  const Case cases[] = {
      {frame_json(HelloFrame{}), R"({"role":"desktop","type":"hello"})"},
      {frame_json(BindOkFrame{}), R"({"type":"bind_ok"})"},
      {frame_json(BindRejectedFrame{.reason = "先登录 VR 账户"}),
       R"({"reason":"先登录 VR 账户","type":"bind_rejected"})"},
      {frame_json(FileContentFrame{.task_id = "t1", .path = "a.txt", .kind = "text", .content = "hi", .note = ""}),
       R"({"content":"hi","kind":"text","note":"","path":"a.txt","task_id":"t1","type":"file_content"})"},
      {frame_json(ChatStreamFrame{.data = {{"task_id", "t1"}, {"delta", "x"}}}),
       R"({"data":{"delta":"x","task_id":"t1"},"type":"chat-stream"})"},
      {frame_json(TaskFileEntry{"src/a.txt", 12, false}), R"({"is_dir":false,"path":"src/a.txt","size":12})"},
      {frame_json(TaskFileEntry{"src", 4096, true}), R"({"is_dir":true,"path":"src","size":4096})"},
      {frame_json(SyncFrame{.data = {tasks, json::array(), json::array(), json::array(), {true, true}}}),
       R"({"data":{"decision_points":[],"hosted":{"pro":true,"text":true},"journal":[],"models":[],)"
       R"("tasks":[{"files":[],"id":"t1"}]},"type":"sync"})"},
      {frame_json(SyncFrame{.data = {json::array(), json::array(), json::array(), json::array(), {}}}),
       R"({"data":{"decision_points":[],"hosted":{"pro":false,"text":false},"journal":[],"models":[],"tasks":[]},)"
       R"("type":"sync"})"},
      {frame_json(DirectoryListFrame{.current_path = "/", .directories = json::array()}),
       R"({"current_path":"/","directories":[],"parent_path":null,"type":"directory_list"})"},
      {frame_json(DirectoryListFrame{.current_path = "/home/u", .directories = folders, .parent_path = "/home"}),
       R"({"current_path":"/home/u","directories":[{"name":"docs","path":"/home/u/docs"}],"parent_path":"/home",)"
       R"("type":"directory_list"})"},
      {frame_json(DirectoryListFrame{
           .current_path = "u", .directories = json::array(), .parent_path = "", .created_success = false}),
       R"({"created_success":false,"current_path":"u","directories":[],"parent_path":"","type":"directory_list"})"},
      {frame_json(MosselErrorFrame{.type = "mossel_like", .error = "没找到这条"}),
       R"({"error":"没找到这条","type":"mossel_like"})"},
      {frame_json(MosselErrorFrame{.type = "mossel_comment", .post_id = "p1", .error = "先写一句"}),
       R"({"error":"先写一句","post_id":"p1","type":"mossel_comment"})"},
      {frame_json(MosselFeedFrame{.posts = json::array(), .next_cursor = nullptr}),
       R"({"next_cursor":null,"posts":[],"type":"mossel_feed"})"},
      {frame_json(MosselFeedFrame{.posts = json::array({{{"id", "p1"}}}), .next_cursor = "c2"}),
       R"({"next_cursor":"c2","posts":[{"id":"p1"}],"type":"mossel_feed"})"},
      {frame_json(MosselLikeFrame{.post_id = "p1", .liked = true, .like_count = nullptr}),
       R"({"like_count":null,"liked":true,"post_id":"p1","type":"mossel_like"})"},
      {frame_json(MosselCommentsFrame{.post_id = "p1", .comments = json::array(), .count = 0}),
       R"({"comments":[],"count":0,"post_id":"p1","type":"mossel_comments"})"},
      {frame_json(MosselCommentFrame{.post_id = "p1", .comment = {{"id", "c1"}, {"body", "好"}}}),
       R"({"comment":{"body":"好","id":"c1"},"post_id":"p1","type":"mossel_comment"})"},
      {frame_json(MosselShareFrame{}), R"({"ok":true,"type":"mossel_share"})"},
  };
  // dump() without arguments writes no spaces or line breaks and leaves Chinese text unescaped, so
  // the strings above are compact and readable. EXPECT_EQ lets the loop go on, so one run shows
  // every frame that differs.
  for (const auto& c : cases) EXPECT_EQ(c.frame.dump(), c.text);
}

}  // namespace
}  // namespace varnel::relay
