/*
 * Tests the making of an ad page by a language model, from prompt to stored file. A caption, a
 * direction and media URLs become a prompt, images are attached as separate parts if the chosen
 * key can see them, and the reply is reduced to one complete HTML document. The first tests take
 * these steps alone as tables of strings. The fixture tests then send the command to a fake model
 * server and inspect the recorded requests, so a key must be added before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "platform/temp_dir.hpp"
#include "publish/compose.hpp"
#include "publish_fixture.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace compose_cases {

namespace fs = std::filesystem;
using namespace publish;
using ::testing::HasSubstr;

// The opening that normalize_page_html puts before a reply that is not a full document; the
// expected results add the matching closing tags.
const std::string kShellHead =
    "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"/><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"/><title>Mossel</title></head><body>";

TEST(PageCompose, PromptTable) {
  // The default prompt stands in only if nothing was given. A caption of blanks counts as empty,
  // and media alone are enough to avoid the default.
  EXPECT_EQ(page_prompt("", "", {}), "Create a striking empty-state ad inviting custom design/dev work.");
  // Media URLs are listed with their blanks kept, while the caption in the next line is trimmed.
  EXPECT_EQ(page_prompt("  \n", "", {" a.png ", "b.mp4"}), "Media URLs to embed:\n-  a.png \n- b.mp4\n");
  EXPECT_EQ(page_prompt(" Cap ", "Dark", {}), "Caption / copy:\nCap\n\nExtra direction:\nDark\n\n");
  // The extension decides, in either case and with a query behind it.
  EXPECT_TRUE(is_image_url("https://x/IMG.PNG"));
  EXPECT_TRUE(is_image_url("https://x/a.jpg?x=1"));
  EXPECT_FALSE(is_image_url("https://x/clip.mp4"));
}

TEST(PageCompose, NormalizeTable) {
  struct Case {
    std::string reply, want;
  };
  // A code fence is removed with whatever follows it, and chatter before the doctype is cut. What
  // remains is used as it stands if it is a document, wrapped in the shell if it has angle
  // brackets, and otherwise escaped inside a paragraph. A lone fence therefore gives an empty
  // paragraph, not an error.
  const std::vector<Case> cases = {
      {"```html\n<!DOCTYPE html><p>x</p>\n```", "<!DOCTYPE html><p>x</p>"},
      {"```HTML\n<html>y</html>```\nbye", "<html>y</html>"},
      {"```Html\n<!doctype html><b/>\n```", "<!doctype html><b/>"},
      {"Here you go: <!DOCTYPE html><p/>  ", "<!DOCTYPE html><p/>"},
      {"<div>x</div>", kShellHead + "<div>x</div></body></html>"},
      {"> odd <", kShellHead + "> odd <</body></html>"},
      {"Hello & welcome", kShellHead + "<p>Hello &amp; welcome</p></body></html>"},
      {"```", kShellHead + "<p></p></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_page_html(c.reply), c.want) << c.reply;
}

TEST(PageCompose, ReplyContentTable) {
  EXPECT_EQ(page_reply_content(chat_reply("hi")), "hi");
  // Content may be a list of parts: their texts are joined in order, the image is passed over, and
  // the last part counts although it has no type.
  json parts = {{"choices",
                 {{{"message",
                    {{"content",
                      {{{"type", "text"}, {"text", "a"}},
                       {{"type", "image_url"}, {"image_url", {{"url", "u"}}}},
                       {{"text", "b"}}}}}}}}}};
  EXPECT_EQ(page_reply_content(parts), "ab");
  // Missing choices or content of another type give an empty string, not an exception.
  EXPECT_EQ(page_reply_content(json::object()), "");
  EXPECT_EQ(page_reply_content({{"choices", {{{"message", {{"content", 5}}}}}}}), "");
}

TEST_F(PublishTest, ComposeWithAVisionKeySendsAtMostSixImageParts) {
  FakeLlmServer model;
  add_key(model, "vision");
  model.script(kChat, varnel::testing::json_reply(chat_reply("```html\n<!DOCTYPE html><h1>Ad</h1>\n```")));
  std::vector<std::string> media;
  // Eight images against a limit of six, plus a video that must not become an image part.
  for (int i = 0; i < 8; ++i) media.push_back("https://cdn.example/p" + std::to_string(i) + ".png");
  media.push_back("https://cdn.example/clip.mp4");
  // The layer below the command's key choice, with the vision key named.
  const std::int64_t id = count("SELECT id FROM api_keys WHERE capability = 'vision'");
  auto client = llm::new_llm_client(*db, registry->find_shared<llm::LlmSettings>());
  // The capability is looked up by row id, so this first makes sure the inserted key can be found.
  ASSERT_TRUE(llm::key_capability(*db, id));
  auto r = compose_page_with(client, "Sale", "", media, id, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "<!DOCTYPE html><h1>Ad</h1>");
  auto sent = model.requests_to(kChat);
  ASSERT_EQ(sent.size(), 1u);
  const json messages = sent[0].json_body()["messages"];
  EXPECT_EQ(messages[0]["content"], std::string(PAGE_SYSTEM_PROMPT));
  const json& parts = messages[1]["content"];
  ASSERT_TRUE(parts.is_array());
  // One text part and six images make seven, so the last part, index 6, carries the sixth image,
  // p5.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0]["type"], "text");
  // The limit applies to the image parts only: the text still names p7 and the video.
  EXPECT_THAT(parts[0]["text"].get<std::string>(),
              HasSubstr("- https://cdn.example/p7.png\n- https://cdn.example/clip.mp4"));
  EXPECT_EQ(parts[6]["image_url"]["url"], "https://cdn.example/p5.png");
}

// The pool's automatic choice is always a "chat" key, which never passes the vision test;
// the command names the vision key when there are images, and only then.
TEST_F(PublishTest, ComposeCommandReachesTheVisionKeyBesideAChatKey) {
  FakeLlmServer model;
  // The plain chat key is added first, so a choice that ignored the images could pick it and the
  // parts check below would fail.
  add_key(model, "chat");
  add_key(model, "chat+vision");
  model.always(kChat, varnel::testing::json_reply(chat_reply("<!DOCTYPE html><p>ok</p>")));
  std::vector<std::string> media;
  for (int i = 0; i < 8; ++i) media.push_back("https://cdn.example/p" + std::to_string(i) + ".JPG");
  auto r = call("tm_mossel_compose_html", {{"caption", "Sale"}, {"mediaUrls", media}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "<!DOCTYPE html><p>ok</p>");
  auto sent = model.requests_to(kChat);
  ASSERT_EQ(sent.size(), 1u);
  const json parts = sent[0].json_body()["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << sent[0].body;
  EXPECT_EQ(parts.size(), 7u);

  // No image among the media: the text request, with no image part.
  auto plain = call("tm_mossel_compose_html", {{"mediaUrls", {"https://cdn.example/clip.mp4"}}});
  ASSERT_TRUE(plain) << plain.error();
  sent = model.requests_to(kChat);
  // The recorded requests add up over the test, so the second call is found at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].json_body()["messages"][1]["content"].is_string()) << sent[1].body;
}

// An image URL does not require a vision key: without one the URL is only listed in the prompt
// text, and no image part is sent.
TEST_F(PublishTest, ComposeWithATextKeySendsThePromptAlone) {
  FakeLlmServer model;
  add_key(model, "chat");
  model.always(kChat, varnel::testing::json_reply(chat_reply("Hi & bye")));
  auto r = call("tm_mossel_compose_html", {{"mediaUrls", {"https://cdn.example/p.png"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), kShellHead + "<p>Hi &amp; bye</p></body></html>");
  auto sent = model.requests_to(kChat);
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(sent[0].body, ::testing::Not(HasSubstr("image_url")));
  EXPECT_THAT(sent[0].body, HasSubstr("Media URLs to embed:"));
}

// A reply of blanks is refused before it gets wrapped; otherwise the caller would receive an empty
// shell page as if it were a result.
TEST_F(PublishTest, ComposeRefusesABlankReply) {
  FakeLlmServer model;
  add_key(model, "chat");
  model.always(kChat, varnel::testing::json_reply(chat_reply(" \n ")));
  auto r = call("tm_mossel_compose_html", {{"caption", "x"}, {"mediaUrls", {"https://cdn.example/a.webp"}}});
  EXPECT_EQ(r.error(), "LLM returned an empty page. Try another prompt.");
}

TEST_F(PublishTest, TempPagesEachGetTheirOwnFolder) {
  // Blank input is refused, yet accepted text is stored untrimmed, as the leading spaces in the
  // loop show.
  EXPECT_EQ(call("tm_mossel_write_temp_html", {{"html", " \n "}}).error(), "html is required");
  auto root = platform::private_temp_root();
  ASSERT_TRUE(root);
  // A set, so two calls sharing a folder would leave fewer than five names in it.
  std::set<std::string> folders;
  for (int i = 0; i < 5; ++i) {
    auto r = call("tm_mossel_write_temp_html", {{"html", "  <p>" + std::to_string(i) + "</p>"}});
    ASSERT_TRUE(r) << r.error();
    fs::path p = r->get<std::string>();
    EXPECT_EQ(p.filename(), "index.html");
    EXPECT_EQ(p.parent_path().parent_path(), *root / "varnel-mossel");
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("mossel-"));
    EXPECT_EQ(slurp(p), "  <p>" + std::to_string(i) + "</p>");
    folders.insert(p.parent_path().string());
  }
  EXPECT_EQ(folders.size(), 5u);  // five calls well within a few milliseconds
  // The command leaves its folders in the private temp root, so the test has to remove them
  // itself.
  for (const auto& f : folders) fs::remove_all(f);
}

}  // namespace compose_cases
}  // namespace varnel::testing
