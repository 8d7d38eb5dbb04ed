// Mossel from the phone against the fake companion service: the feed, likes, comments
// and the error texts the phone is shown, and a photo shared directly or inside a page
// the fake model composes.
#include <gtest/gtest.h>

#include "phone_frames.hpp"
#include "core/base64.hpp"
#include "llm/client.hpp"
#include "store/llm_config.hpp"
#include "phone_fixture.hpp"
#include "platform/endpoints.hpp"
#include "relay/phone_handler.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/phone_share.hpp"
#include "support/companion/fake_companion.hpp"
#include "support/fake_llm_server.hpp"

namespace varnel::relay::testing {
namespace phone_mossel_cases {
namespace {

using namespace std::chrono_literals;
namespace cf = varnel::testing::companion_fake;

// Sends mossel actions through the phone handler and checks both ends: the frame queued for the
// phone and the request the fake companion service recorded. The first fixture binds the phone and
// points the relay's shared endpoints at the fake; the second adds a creator account, upload and
// post routes, and a fake model for composed pages. A route has to be set before the frame that
// uses it, and setting it again replaces the answer for later frames. Two plain tables check the
// error texts and the small parsing helpers without a service.
constexpr const char* kKey = "creator-key";
constexpr const char* kDevice = "dev-9";
// Has both "not configured" and "bind your creator" in it; the error table shows that either
// phrase alone, in any letter case, leads to the same text.
const std::string kNoCreator = "Pellory not configured \u2014 bind your creator account first.";

class PhoneMossel : public PhoneTest {
 protected:
  // The phone is bound here because the handler answers nothing to an unbound one. The creator
  // account is left out, so that one test can run without it.
  PhoneMossel() {
    bind_phone();
    endpoints->tm_api_base = fake.api_base();
    fake.expect_device(kKey, kDevice);
  }
  // Stores the same key and device the fake was told to expect, which is what lets the header
  // check in TearDown pass.
  void creator() {
    exec(std::string("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('api_key', '") + kKey +
         "'), ('device_id', '" + kDevice + "')");
  }
  // One frame in, one reply out: each call takes the next queued frame, so an extra reply would be
  // read by the following call. When none comes within 30 seconds the test is marked failed and an
  // empty object is returned, so the caller's comparison fails as well instead of reading a
  // missing value.
  json reply(const json& frame) {
    relay_handle_phone_message(*service, frame);
    auto f = next_frame(q, 30s);
    EXPECT_TRUE(f.has_value()) << frame;
    return f ? *f : json::object();
  }
  // Runs after each test of this fixture and those derived from it, so a request with wrong
  // headers fails the test even when its reply looked right.
  void TearDown() override { EXPECT_TRUE(fake.header_faults().empty()); }
  cf::FakeCompanion fake;
};

TEST_F(PhoneMossel, WithoutACreatorAccountEveryActionSaysSo) {
  // The account is checked before the members of the frame: mossel_share has no picture here and
  // still reports the missing account, not the missing photo.
  for (const char* name : {"mossel_feed", "mossel_like", "mossel_comments", "mossel_comment", "mossel_share"})
    EXPECT_EQ(reply(action(name, {{"post_id", "p1"}})),
              (json{{"type", name}, {"error", "这台电脑还没绑定创作者账号"}}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PhoneMossel, Feed) {
  creator();
  // The posts and the cursor are passed on as the service gave them.
  fake.route("GET", "/sync/mossel/feed", cf::json_reply({{"posts", {{{"id", "a"}}}}, {"next_cursor", "n2"}}));
  EXPECT_EQ(reply(action("mossel_feed", {{"cursor", 5}})),
            (json{{"type", "mossel_feed"}, {"posts", {{{"id", "a"}}}}, {"next_cursor", "n2"}}));
  // The cursor 5 is not a string, so it counts as absent and the request has no query at all.
  EXPECT_EQ(fake.requests_to("/sync/mossel/feed").back().query, "");
  reply(action("mossel_feed", {{"cursor", "c 1"}}));
  // Looks only for the start of the value, so the test does not depend on how the space in "c 1"
  // is encoded.
  EXPECT_NE(fake.requests_to("/sync/mossel/feed").back().query.find("cursor=c"), std::string::npos);
  // A bare array is taken as the posts themselves, and next_cursor is then null rather than left
  // out.
  fake.route("GET", "/sync/mossel/feed", cf::json_reply(json::array({1, 2})));
  EXPECT_EQ(reply(action("mossel_feed", json::object())),
            (json{{"type", "mossel_feed"}, {"posts", {1, 2}}, {"next_cursor", nullptr}}));
  // An object without posts gives the phone an empty list, not an error.
  fake.route("GET", "/sync/mossel/feed", cf::json_reply({{"other", 1}}));
  EXPECT_EQ(reply(action("mossel_feed", json::object())),
            (json{{"type", "mossel_feed"}, {"posts", json::array()}, {"next_cursor", nullptr}}));
}

TEST_F(PhoneMossel, LikeAndComments) {
  creator();
  // liked_by_me is chosen because it is present, even though it is null: the phone gets null and
  // not the true of liked. The missing like_count is sent as null too, and the spaces around " p1
  // " are gone from both the path and the reply.
  fake.route("POST", "/sync/mossel/posts/p1/like", cf::json_reply({{"liked_by_me", nullptr}, {"liked", true}}));
  EXPECT_EQ(reply(action("mossel_like", {{"post_id", " p1 "}})),
            (json{{"type", "mossel_like"}, {"post_id", "p1"}, {"liked", nullptr}, {"like_count", nullptr}}));
  fake.route("POST", "/sync/mossel/posts/p1/like", cf::json_reply({{"liked", true}, {"like_count", 4}}));
  EXPECT_EQ(reply(action("mossel_like", {{"post_id", "p1"}}))["like_count"], 4);
  // The service gives no count, so the phone gets 0 although the list has one comment: the count
  // is not worked out from the list.
  fake.route("GET", "/sync/mossel/posts/p1/comments", cf::json_reply({{"comments", {{{"body", "hi"}}}}}));
  EXPECT_EQ(reply(action("mossel_comments", {{"post_id", "p1"}})),
            (json{{"type", "mossel_comments"}, {"post_id", "p1"}, {"comments", {{{"body", "hi"}}}}, {"count", 0}}));
  // An id of spaces, a number and null all count as no id. The body is filled in so that only the
  // id can be the reason for the refusal, and the error frame has no post_id because there is none
  // to name.
  for (const json& id : {json("   "), json(7), json(nullptr)})
    for (const char* name : {"mossel_like", "mossel_comments", "mossel_comment"})
      EXPECT_EQ(reply(action(name, {{"post_id", id}, {"body", "x"}})), (json{{"type", name}, {"error", "没找到这条"}}));
}

TEST_F(PhoneMossel, CommentChecksAndTheSixtyCharacterRule) {
  creator();
  fake.route("POST", "/sync/mossel/posts/p1/comments", cf::json_reply({{"id", "c-1"}}));
  // The body is trimmed before it is checked, so spaces and a line break alone are an empty
  // comment.
  EXPECT_EQ(reply(action("mossel_comment", {{"post_id", "p1"}, {"body", "  \n "}})),
            (json{{"type", "mossel_comment"}, {"post_id", "p1"}, {"error", "先写一句"}}));
  // One character over the limit of 500.
  EXPECT_EQ(reply(action("mossel_comment", {{"post_id", "p1"}, {"body", std::string(501, 'a')}}))["error"],
            "这条评论太长");
  // 500 of these characters take 1500 bytes in UTF-8 and are still accepted, so the limit counts
  // characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "好";
  EXPECT_EQ(reply(action("mossel_comment", {{"post_id", "p1"}, {"body", chinese}})),
            (json{{"type", "mossel_comment"}, {"post_id", "p1"}, {"comment", {{"id", "c-1"}}}}));
  EXPECT_EQ(reply(action("mossel_comment", {{"post_id", "p1"}, {"body", "  nice  "}}))["comment"]["id"], "c-1");
  // The service receives the trimmed body, "nice" without its spaces.
  EXPECT_EQ(fake.requests_to("/sync/mossel/posts/p1/comments").back().json_body(), (json{{"body", "nice"}}));
  // A refusal of the service: its text when short, the action's own sentence when long.
  fake.route("POST", "/sync/mossel/posts/p1/comments", cf::text_reply("gone", 404));
  auto refused = reply(action("mossel_comment", {{"post_id", "p1"}, {"body", "x"}}));
  EXPECT_EQ(refused["post_id"], "p1") << refused;
  // This text has 59 characters, just within the sixty that are shown as they are.
  EXPECT_EQ(refused["error"], "/sync/mossel/posts/p1/comments failed (404 Not Found): gone") << refused;
  // With 80 characters of body alone the failure text is past sixty, so the phone gets the
  // sentence for mossel_comment.
  fake.route("POST", "/sync/mossel/posts/p1/comments", cf::text_reply(std::string(80, 'z'), 500));
  EXPECT_EQ(reply(action("mossel_comment", {{"post_id", "p1"}, {"body", "x"}}))["error"], "这条评论没发出去");
}

// A failure that speaks of a missing account gets the account text. Otherwise up to 60 characters
// are passed on and a longer text is replaced by the action's own sentence; an action not in the
// list gets the sentence of mossel_feed.
TEST(PhoneErrorText, Table) {
  const std::string sixty(60, 'e'), sixty_one(61, 'e');
  // 60 characters but 180 bytes in UTF-8: it is passed on whole, so the rule counts characters.
  std::string sixty_cjk;
  for (int i = 0; i < 60; ++i) sixty_cjk += "错";
  struct Case {
    std::string action, failure, want;
  } cases[] = {
      {"mossel_feed", kNoCreator, "这台电脑还没绑定创作者账号"},
      {"mossel_like", "Device NOT Configured", "这台电脑还没绑定创作者账号"},
      {"mossel_like", "please Bind Your Creator first", "这台电脑还没绑定创作者账号"},
      {"mossel_like", sixty, sixty},
      {"mossel_like", sixty_cjk, sixty_cjk},
      {"mossel_like", sixty_one, "没点上"},
      {"mossel_share", sixty_one, "没发出去"},
      {"mossel_comment", sixty_one, "这条评论没发出去"},
      {"mossel_comments", sixty_one, "评论没加载出来"},
      {"mossel_feed", sixty_one, "暂时刷不出来"},
      {"other", sixty_one, "暂时刷不出来"},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_error_text(c.action, c.failure), c.want) << c.action << " " << c.failure;
}

// The name is what follows the last slash or backslash, without spaces and Chinese characters.
// "IMG 0001.HEIC" becomes "IMG0001.HEIC" and then gains ".jpg", since its ending is not an
// accepted one; "PNG" is accepted in capitals. A name with nothing left becomes "photo.jpg".
TEST(ShareValues, FileNamesAndMediaUrls) {
  struct Case {
    std::string name, want;
  } names[] = {{"C:\\Users\\me\\IMG 0001.HEIC", "IMG0001.HEIC.jpg"},
               {"/sd/DCIM/photo.PNG", "photo.PNG"},
               {"照片.webp", ".webp"},
               {"照片", "photo.jpg"},
               {"dir/", "photo.jpg"},
               {"a.jpeg", "a.jpeg"},
               {"", "photo.jpg"}};
  for (const auto& c : names) EXPECT_EQ(image_upload_file_name(c.name), c.want) << c.name;
  EXPECT_EQ(post_media_url({{"media_urls", {"u1", "u2"}}}), "u1");
  // An empty url is passed over like a missing one, so the preview is used.
  EXPECT_EQ(post_media_url({{"url", ""}, {"preview_url", "p"}}), "p");
  // When both nested objects have a url, file wins over attachment.
  EXPECT_EQ(post_media_url({{"file", {{"url", "f"}}}, {"attachment", {{"url", "a"}}}}), "f");
  EXPECT_EQ(post_media_url({{"attachment", {{"url", "a"}}}}), "a");
  // A url that is a number and a list with no entries both leave nothing to use.
  EXPECT_EQ(post_media_url({{"url", 5}, {"media_urls", json::array()}}), std::nullopt);
  EXPECT_EQ(decode_share_image("data:image/png;base64,aGk="), "hi");
  EXPECT_EQ(decode_share_image(" aGk "), "hi");
  // The missing padding is accepted: "aGk" decodes like "aGk=".
  EXPECT_EQ(decode_share_image("aGk"), "hi");
  // Empty input decodes to empty bytes, not to a failure. The share test depends on the
  // difference, as the two give the phone different error texts.
  EXPECT_EQ(decode_share_image(""), "");
  // One base64 character holds six bits, less than a byte, so it cannot be decoded.
  EXPECT_EQ(decode_share_image("a"), std::nullopt);
  EXPECT_EQ(decode_share_image("a*b="), std::nullopt);
}

class PhoneShare : public PhoneMossel {
 protected:
  // Both calls of a share succeed by default. The upload's url is the value that later has to turn
  // up in the post's media_urls or in the prompt for the model.
  PhoneShare() {
    creator();
    fake.route("POST", "/sync/mossel/uploads", cf::json_reply({{"url", "https://cdn.example/up/photo.jpg"}}));
    fake.route("POST", "/sync/mossel/posts", cf::json_reply({{"id", "post-9"}}));
  }
  // A key of `capability` on the fake model, the pool's only one.
  void model_key(const std::string& capability) {
    llm_settings->hosted_base = model.base_url() + "/";
    llm_settings->local_server = model.base_url();
    exec(
        "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('openai', 'sk', 'k', "
        "'" +
        model.key_base() + "', 'fake-model', '" + capability + "')");
  }
  json share(json members) { return reply(action("mossel_share", std::move(members))); }
  // The post's one file part.
  static cf::RecordedPart page_part(const cf::RecordedRequest& post) {
    // Without a file part the failure is recorded and an empty part returned, so the caller's own
    // checks still run.
    for (const auto& p : post.parts)
      if (p.name == "file") return p;
    ADD_FAILURE() << "no file part in " << post.body;
    return {};
  }
  varnel::testing::FakeLlmServer model;
};

TEST_F(PhoneShare, APhotoPostedDirectly) {
  // use_ai is the text "true", not a JSON boolean, so it reads as false and the photo is posted
  // without a page.
  EXPECT_EQ(share({{"image_base64", "data:image/jpeg;base64," + base64_encode("JPEGDATA")},
                   {"filename", "IMG 1.HEIC"},
                   {"caption", "  Sunset  "},
                   {"price", 12.5},
                   {"use_ai", "true"}}),
            (json{{"type", "mossel_share"}, {"ok", true}}));
  // The photo goes up first as a multipart file; the post that follows refers to it only by the
  // url the upload returned.
  auto up = fake.requests_to("/sync/mossel/uploads");
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].parts.size(), 1u);
  EXPECT_EQ(up[0].parts[0].name, "file");
  EXPECT_EQ(up[0].parts[0].filename, "IMG1.HEIC.jpg");
  EXPECT_EQ(up[0].parts[0].content, "JPEGDATA");
  auto post = fake.requests_to("/sync/mossel/posts");
  ASSERT_EQ(post.size(), 1u);
  const json body = post[0].json_body();
  EXPECT_EQ(body["caption"], "Sunset");
  // A price above zero makes the post paid and is sent along with it.
  EXPECT_EQ(body["take_mode"], "paid");
  EXPECT_EQ(body["price"], 12.5);
  EXPECT_EQ(body["media_urls"], json::array({"https://cdn.example/up/photo.jpg"}));
  // Confirms that the direct path never asks the model.
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(PhoneShare, FreeUnlessThePriceIsAPositiveNumber) {
  // Zero and a negative number are prices that do not count, and the text "12.5" is not read as a
  // number at all. In each case the price member is left out of the post, not sent as 0.
  for (const json& price : {json(0), json(-1), json("12.5")}) {
    EXPECT_EQ(share({{"image_base64", base64_encode("x")}, {"price", price}})["ok"], true);
    const json body = fake.requests_to("/sync/mossel/posts").back().json_body();
    EXPECT_EQ(body["take_mode"], "free") << price;
    EXPECT_FALSE(body.contains("price")) << price;
    EXPECT_FALSE(body.contains("caption"));
  }
}

TEST_F(PhoneShare, ThePhotoSizeLimit) {
  // The limit itself is allowed; one byte more is refused. The decoded bytes are measured, not the
  // longer base64 text.
  EXPECT_EQ(share({{"image_base64", base64_encode(std::string(kSharePhotoMaxBytes, 'p'))}})["ok"], true);
  EXPECT_EQ(fake.requests_to("/sync/mossel/uploads").back().parts[0].content.size(), kSharePhotoMaxBytes);
  EXPECT_EQ(share({{"image_base64", base64_encode(std::string(kSharePhotoMaxBytes + 1, 'p'))}})["error"],
            "这张图太大了");
  // A picture that decodes to no bytes gets the same text as one that is too large, with or
  // without the data prefix.
  EXPECT_EQ(share({{"image_base64", ""}})["error"], "这张图太大了");
  EXPECT_EQ(share({{"image_base64", "data:image/png;base64,"}})["error"], "这张图太大了");
  // Text that is not base64 has its own error, while a member that is not a string counts as no
  // picture.
  EXPECT_EQ(share({{"image_base64", "***"}})["error"], "这张图发不出去");
  EXPECT_EQ(share({{"image_base64", 5}})["error"], "先放一张图");
  EXPECT_EQ(share(json::object())["error"], "先放一张图");
  // Only the first share reached the service: each refusal above comes before the upload.
  EXPECT_EQ(fake.requests_to("/sync/mossel/uploads").size(), 1u);
}

TEST_F(PhoneShare, UploadFailures) {
  // A successful answer with an empty url is still a failed upload and has its own sentence.
  fake.route("POST", "/sync/mossel/uploads", cf::json_reply({{"url", ""}}));
  EXPECT_EQ(share({{"image_base64", base64_encode("x")}})["error"], "图片没传上去");
  // Here the failure text is longer than sixty characters, so the sentence for mossel_share is
  // shown.
  fake.route("POST", "/sync/mossel/uploads", cf::text_reply(std::string(100, 'q'), 502));
  EXPECT_EQ(share({{"image_base64", base64_encode("x")}})["error"], "没发出去");
  // The post needs the photo's url, so none may be made after a failed upload.
  EXPECT_TRUE(fake.requests_to("/sync/mossel/posts").empty());
}

// The chat pool holds only keys of capability "chat", so a vision key is never the
// page's key: with no chat key the page goes to the configured model, prompt alone.
// The pool's automatic choice is never a vision key, so the page names one: the picture
// reaches the model beside the prompt.
TEST_F(PhoneShare, APageWithAVisionKeyShowsTheModelThePicture) {
  model_key("chat+vision");
  ASSERT_TRUE(store::save_llm_config(*db, "openai", "sk", "fake-model", model.key_base()));
  // The page comes back inside a Markdown code fence, which has to be gone from the posted file.
  model.script(varnel::testing::kChat,
               varnel::testing::json_reply(varnel::testing::chat_reply("```html\n<!DOCTYPE html><h1>Ad</h1>\n```")));
  auto r = share({{"image_base64", base64_encode("PNG")}, {"caption", "Sale"}, {"use_ai", true}});
  EXPECT_EQ(r["ok"], true) << r;
  auto sent = model.requests_to(varnel::testing::kChat);
  ASSERT_EQ(sent.size(), 1u);
  // With a picture the content of the last message is an array of parts, the prompt first and the
  // image second.
  const json parts = sent[0].json_body()["messages"].back()["content"];
  ASSERT_TRUE(parts.is_array() && parts.size() == 2) << parts;
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_NE(parts[0]["text"].get<std::string>().find("https://cdn.example/up/photo.jpg"), std::string::npos);
  // The model gets the picture as the uploaded url, not as bytes, so the upload has to come before
  // the model call.
  EXPECT_EQ(parts[1], (json{{"type", "image_url"}, {"image_url", {{"url", "https://cdn.example/up/photo.jpg"}}}}));
  auto post = fake.requests_to("/sync/mossel/posts");
  ASSERT_EQ(post.size(), 1u);
  // Only the HTML between the fence lines is posted, under the fixed name index.html.
  EXPECT_EQ(page_part(post[0]).content, "<!DOCTYPE html><h1>Ad</h1>");
  EXPECT_EQ(page_part(post[0]).filename, "index.html");
}

TEST_F(PhoneShare, APageWithATextKeySendsThePromptAlone) {
  model_key("chat");
  model.script(varnel::testing::kChat,
               varnel::testing::json_reply(varnel::testing::chat_reply("<!DOCTYPE html><p>Text</p>")));
  EXPECT_EQ(share({{"image_base64", base64_encode("PNG")}, {"use_ai", true}})["ok"], true);
  auto sent = model.requests_to(varnel::testing::kChat);
  ASSERT_FALSE(sent.empty());
  const json messages = sent.back().json_body()["messages"];
  // For a key without vision the content is a plain string. The url is still in the prompt, so the
  // page can show a photo the model has not seen.
  EXPECT_TRUE(messages.back()["content"].is_string());
  EXPECT_NE(messages.back()["content"].get<std::string>().find("https://cdn.example/up/photo.jpg"), std::string::npos);
  EXPECT_EQ(page_part(fake.requests_to("/sync/mossel/posts").back()).content, "<!DOCTYPE html><p>Text</p>");
  // An answer of spaces only is an empty page. Its error text has 47 characters, so it reaches the
  // phone unchanged.
  model.script(varnel::testing::kChat, varnel::testing::json_reply(varnel::testing::chat_reply("   ")));
  EXPECT_EQ(share({{"image_base64", base64_encode("PNG")}, {"use_ai", true}})["error"],
            "LLM returned an empty page. Try another prompt.");
}

}  // namespace
}  // namespace phone_mossel_cases
}  // namespace varnel::relay::testing
