// Image and video generation against a loopback provider: both image forms, the renames,
// the download checks, endpoints by base URL, job polling on an injected wait, and the
// key never leaving the endpoint's origin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/base64.hpp"
#include "fake_provider.hpp"
#include "media/generation.hpp"
#include "media/media_entries.hpp"
#include "platform/endpoints.hpp"
#include "media_fixture.hpp"
#include "store/sqlite.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

using media::GenerationDeps;
using media::GenerationRequest;

// The length is explicit here and below because the signatures are raw bytes. The 208 bytes clear
// the 100-byte minimum for image downloads and show as 0.2KB.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p');
const std::string kJpg = std::string("\xFF\xD8\xFF", 3) + std::string(200, 'j');
// The leading zero bytes would end a plain C string, hence the length of 12. The literal is split
// because the f of ftyp is a hex digit and would be read as part of \x18. The total of 20012 bytes
// is above the 10000-byte minimum for videos and rounds to 0.0MB.
const std::string kMp4 = std::string(
                             "\0\0\0\x18"
                             "ftypmp42",
                             12) +
                         std::string(20000, 'v');

// Each test writes key rows with key(), scripts the two servers and calls gen(), which runs the
// tool against the database file. The api server plays the endpoint that gets the key; cdn is a
// second origin on another port, mostly used for downloads.
class Generation : public MediaTest {
 protected:
  // Also called by hand in VideoEndpointsByBaseUrl to start over. CREATE TABLE has no IF NOT
  // EXISTS, so the old file must be removed first.
  void SetUp() override {
    db = home.path() / "gen.db";
    auto c = store::Connection::open(db.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL, key_value TEXT NOT NULL, "
        "label TEXT NOT NULL, base_url TEXT DEFAULT '', model TEXT DEFAULT '', tokens_used INTEGER DEFAULT 0, "
        "capability TEXT DEFAULT 'chat')"));
  }
  // An absent base or model is stored as SQL NULL, not as the column's default of '', because the
  // INSERT names both columns. Passing an empty string stores '', so tests can tell the two apart.
  void key(const std::string& capability, const std::optional<std::string>& base,
           const std::optional<std::string>& model, const std::string& value = "sk-test") {
    auto c = store::Connection::open(db.string());
    // A failed ASSERT leaves this helper alone; the calling test goes on and then fails on the
    // missing row.
    ASSERT_TRUE(
        c->execute("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES "
                   "('p', ?1, 'L', ?2, ?3, ?4)",
                   {value, base ? store::Value(*base) : store::Value(store::Null{}),
                    model ? store::Value(*model) : store::Value(store::Null{}), capability}));
  }
  Result<std::string> gen(const std::string& capability, const std::string& output,
                          const std::string& prompt = "a cat") {
    GenerationDeps deps;
    // A key row without a base URL is sent to the api server as well, so no test that uses gen()
    // reaches a real provider.
    deps.default_base = api.origin();
    deps.db_path = db;
    deps.timeouts.max_polls = max_polls;
    // Records the requested delay and returns at once, so polling tests check the waiting times
    // without spending them.
    deps.wait = [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      return true;
    };
    GenerationRequest req{ws(), capability, prompt, "", output};
    return media::run_generation_tool(req, deps);
  }
  // No request that carries the key goes to the other origin.
  void expect_no_key_at(const FakeProvider& other) {
    // Tests for the header's presence, not its value, so even an empty Authorization header sent
    // to the other origin fails.
    for (const auto& r : other.requests()) EXPECT_FALSE(r.has_authorization) << r.path;
  }
  fs::path db;
  FakeProvider api, cdn;
  // At the five-second wait seen in the polling test, 240 polls make up the 20 minutes named in
  // the timeout text.
  unsigned max_polls = 240;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(Generation, ImagesFormDownloadsAndRenames) {
  // The base ends in /v1/ and the endpoint path starts with /v1; the join must drop the slash and
  // keep a single /v1, or the route below is not hit and the server answers 404.
  key("image", api.origin() + "/v1/", std::nullopt);
  api.route("POST", "/v1/images/generations",
            {200, "application/json", json({{"data", {{{"url", cdn.origin() + "/img"}}}}}).dump()});
  cdn.route("GET", "/img", {200, "image/png", kPng});
  auto r = gen("image", "cover.jpg");
  ASSERT_TRUE(r) << r.error();
  // The requested .jpg gives way to .png because the downloaded bytes carry the PNG signature. The
  // model is NULL in the row, which leaves the Model line empty.
  EXPECT_EQ(*r, "✅ Image generated and saved to: " + at("cover.png").string() +
                    "\nNote: renamed from .jpg → .png (content was png)\nModel: \nSize: 0.2KB\nPrompt: a cat");
  EXPECT_EQ(slurp(at("cover.png")), kPng);
  EXPECT_FALSE(fs::exists(at("cover.jpg")));
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");
  EXPECT_EQ(reqs[0].body, R"({"n":1,"prompt":"a cat","size":"1024x1024"})");  // no model when it is empty
  expect_no_key_at(cdn);
}

TEST_F(Generation, SavedImageNames) {
  struct Case {
    std::string output, bytes, saved, note;
  };
  // A name is kept when its extension fits the content, with .JPEG counting as jpg in the user's
  // own spelling. A missing extension is added and a wrong one replaced, both with a note. The
  // samples are a few bytes long, so this also shows that the minimum size belongs to the download
  // and not to the saving step.
  const std::vector<Case> cases = {
      {"logo.JPEG", kJpg, "logo.JPEG", ""},
      {"banner", std::string("RIFF\0\0\0\0WEBP", 12) + "xx", "banner.webp",
       "renamed from .(none) → .webp (content was webp)"},
      {"art.bmp", "BMxxxx", "art.bmp", ""},
      {"anim.png", "GIF89a..", "anim.gif", "renamed from .png → .gif (content was gif)"},
  };
  for (const auto& c : cases) {
    auto r = media::save_generated_image(at(c.output).string(), c.bytes, ws());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, at(c.saved).string());
    // A kept name comes back without a note, which value_or turns into the empty string of the
    // table.
    EXPECT_EQ(r->second.value_or(""), c.note);
    EXPECT_EQ(slurp(at(c.saved)), c.bytes);
  }
}

// The name the content's kind picks is judged like the requested one: a link planted there,
// leading out of the workspace or within it, and a FIFO are refused and nothing is written
// through them.
TEST_F(Generation, RenamedImageNeverWrittenThroughALink) {
  key("image", api.origin(), "m");
  api.route("POST", "/v1/images/generations",
            {200, "application/json", json({{"data", {{{"url", cdn.origin() + "/img"}}}}}).dump()});
  cdn.route("GET", "/img", {200, "image/png", kPng});
  // One link target lies outside the workspace and one inside, as the two are refused for
  // different reasons: the first by the workspace check, the second by the refusal to follow a
  // link at all.
  const fs::path outside = home.path() / ".bashrc", inside = at("other.png");
  std::ofstream(outside) << "export PS1=x\n";
  std::ofstream(inside) << "keep";
  struct Case {
    std::string output;
    std::function<void(const fs::path&)> plant;
    std::string error;  // what the failure says
  };
  // The FIFO has no reader, so a plain blocking open for writing would hang the test instead of
  // failing it.
  const std::vector<Case> cases = {
      {"cover.jpg", [&](const fs::path& p) { fs::create_symlink(outside, p); }, "Write denied"},
      {"inner.jpg", [&](const fs::path& p) { fs::create_symlink(inside, p); }, "Too many levels of symbolic links"},
      {"fifo.jpg", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       at("fifo.png").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    // The provider sends a PNG, so a request for cover.jpg ends up at cover.png. The obstacle is
    // planted there, while the requested name itself is free and passes its own check.
    fs::path renamed = at(c.output);
    renamed.replace_extension("png");
    c.plant(renamed);
    auto r = gen("image", c.output);
    ASSERT_FALSE(r) << c.output << ": " << *r;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(at(c.output))) << c.output;
  }
  // The error alone would not prove that nothing was written first, so the link targets are read
  // back.
  EXPECT_EQ(slurp(outside), "export PS1=x\n");
  EXPECT_EQ(slurp(inside), "keep");
}

TEST_F(Generation, ImageFailuresAndReplies) {
  key("image", api.origin(), "dall");
  struct Case {
    ProviderReply create;
    ProviderReply download;
    std::string expect;  // "!" and the failure, or the success text
  };
  const std::string url = json({{"data", {{{"url", cdn.origin() + "/img"}}}}}).dump();
  // The pairs around each limit matter here: 299 still counts as success and 404 does not, 99
  // bytes are refused and 100 are accepted. A reply with b64_json but no url is not decoded; it
  // comes back as a successful result holding the indented JSON.
  const std::vector<Case> cases = {
      {{500, "text/plain", "overloaded"}, {}, "!Image API error: overloaded"},
      {{200, "application/json", "<html>"}, {}, "!error decoding"},
      {{200, "application/json", R"({"data":[{"b64_json":"AAAA"}]})"},
       {},
       "API response:\n{\n  \"data\": [\n    {\n      \"b64_json\": \"AAAA\"\n    }\n  ]\n}"},
      {{200, "application/json", url}, {404, "text/plain", "gone"}, "!Image download failed: HTTP 404 Not Found"},
      {{200, "application/json", url}, {299, "image/png", kPng}, "✅"},
      {{200, "application/json", url},
       {200, "image/png", std::string(99, 'x')},
       "!Image download too small (99 bytes), likely an error"},
      {{200, "application/json", url}, {200, "image/png", std::string(100, 'x')}, "✅"},
  };
  for (const auto& c : cases) {
    api.route("POST", "/v1/images/generations", c.create);
    cdn.route("GET", "/img", c.download);
    // A file left by an earlier successful case would make the check that a failure writes nothing
    // fail wrongly.
    fs::remove(at("o.bin"));
    auto r = gen("image", "o.bin");
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << r.error();
      EXPECT_FALSE(fs::exists(at("o.bin")));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->starts_with(c.expect)) << *r;
    }
  }
  // A model that is set goes into the request, unlike the empty one in the first test, which is
  // left out.
  EXPECT_NE(api.requests().back().body.find(R"("model":"dall")"), std::string::npos);
  // The 100-byte success shows its size with one decimal.
  EXPECT_NE(gen("image", "s.bin")->find("\nSize: 0.1KB\n"), std::string::npos);
}

TEST_F(Generation, ChatFormInlineAndDownloaded) {
  // OpenRouter in the base URL switches the image request from images/generations to
  // chat/completions, whose reply nests the picture in the message.
  key("image", api.origin() + "/OpenRouter/v1", std::nullopt);
  // The braces build choices[0].message.images[0].image_url.url; one pair fewer would turn an
  // array of one object into a plain object.
  auto images = [](const std::string& url) {
    return json({{"choices", {{{"message", {{"images", {{{"image_url", {{"url", url}}}}}}}}}}}}).dump();
  };
  api.route("POST", "/OpenRouter/v1/chat/completions",
            {200, "application/json", images("data:image/png;base64," + base64_encode(kPng))});
  auto r = gen("image", "pic.png");
  ASSERT_TRUE(r) << r.error();
  // An inline image is decoded from the data URL without a download, and its result text has no
  // Size line.
  EXPECT_EQ(*r, "✅ Image generated and saved to: " + at("pic.png").string() + "\nModel: \nPrompt: a cat");
  EXPECT_EQ(slurp(at("pic.png")), kPng);
  // This form sends the model even when it is empty, where the images form omits it.
  EXPECT_EQ(api.requests().back().body,
            R"({"messages":[{"content":"a cat","role":"user"}],"modalities":["image"],"model":""})");
  // Three base64 characters are not a full group of four, so decoding fails and the tool reports
  // an error. The next reply has no comma and therefore no payload at all; that one is not an
  // error but is returned as an unexpected format with the JSON attached.
  api.route("POST", "/OpenRouter/v1/chat/completions", {200, "application/json", images("data:image/png;base64,AAA")});
  EXPECT_FALSE(gen("image", "bad.png"));
  api.route("POST", "/OpenRouter/v1/chat/completions", {200, "application/json", images("data:image/png;base64")});
  EXPECT_EQ(*gen("image", "none.png"),
            "Unexpected response format:\n" + json::parse(images("data:image/png;base64")).dump(2));
  api.route("POST", "/OpenRouter/v1/chat/completions",
            {200, "application/json", R"({"choices":[{"message":{"content":"I cannot draw"}}]})"});
  EXPECT_EQ(*gen("image", "t.png"), "Image generated. Response:\nI cannot draw");
  // A downloaded chat image meets the same checks as the images form's.
  api.route("POST", "/OpenRouter/v1/chat/completions", {200, "application/json", images(cdn.origin() + "/img")});
  // The 404 body is 500 bytes long, well over the minimum size, so it is the status that refuses
  // it. The second download has a good status and fails on its 4 bytes.
  cdn.route("GET", "/img", {404, "text/html", std::string(500, 'e')});
  EXPECT_EQ(gen("image", "d.png").error(), "Image download failed: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(at("d.png")));
  cdn.route("GET", "/img", {200, "image/png", "tiny"});
  EXPECT_EQ(gen("image", "d.png").error(), "Image download too small (4 bytes), likely an error");
  expect_no_key_at(cdn);
}

TEST_F(Generation, FrameFailures) {
  EXPECT_EQ(gen("image", "a.png").error(),
            "No image generation model configured. Add one in Settings → Model Management with capability 'image'.");
  // The image row is added before asking for a video, which shows that a key of another capability
  // is not used in its place.
  key("image", api.origin(), std::nullopt);
  EXPECT_EQ(gen("video", "a.mp4").error(),
            "No video generation model configured. Add one in Settings → Model Management with capability 'video'.");
  auto outside = gen("image", "/tmp/elsewhere.png");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("🛡️ Write denied: path '/tmp/elsewhere.png' is outside workspace"))
      << outside.error();
  // These paths lie inside the workspace, so the outside check does not catch them; they are
  // refused by a rule of their own.
  for (const char* machinery : {".git/config", ".varnel/sandbox_state.json"})
    EXPECT_NE(gen("image", machinery).error().find("own machinery"), std::string::npos) << machinery;
  // Each refusal above comes before the provider is contacted, so no generation is paid for that
  // could not be saved.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(media::join_base_url("", "/v1/x", "https://d"), "https://d/v1/x");
  EXPECT_EQ(media::join_base_url("https://h/v1//", "/v1/x", "https://d"), "https://h/v1/x");
  EXPECT_EQ(media::join_base_url("https://h", "/v1/x", "https://d"), "https://h/v1/x");
  // The default applies to an empty base and not to one that becomes empty: three slashes are
  // stripped to nothing and leave the bare path.
  EXPECT_EQ(media::join_base_url("///", "/v1/x", "https://d"), "/v1/x");
}

TEST_F(Generation, DefaultBaseServesAKeyWithoutOne) {
  key("image", std::nullopt, "m");
  // The reply holds no image, so the tool returns it as text. That is enough here, as the test is
  // about where the request arrives.
  api.route("POST", "/v1/images/generations", {200, "application/json", R"({"created":1})"});
  EXPECT_TRUE(gen("image", "a.png")->starts_with("API response:\n"));
  EXPECT_EQ(api.count("/v1/images/generations"), 1u);
}

TEST_F(Generation, GenerationBaseFromTheEnvironment) {
  const std::string origin = api.origin();
  // Answers for one variable name and returns null for the rest, so the real environment of the
  // test run has no influence.
  auto env = [&](const char* value) {
    return platform::endpoints_from_env([&](const char* name) -> const char* {
      return std::string_view(name) == "VR_GENERATION_BASE" ? value : nullptr;
    });
  };
  EXPECT_EQ(env(nullptr).generation_base, "https://api.openai.com");
  EXPECT_EQ(env("http://example.com").generation_base, "https://api.openai.com");  // plain http only for loopback
  const auto endpoints = env(origin.c_str());
  EXPECT_EQ(endpoints.generation_base, origin);
  // The entry built from those endpoints sends a key row without a base URL there.
  key("image", std::nullopt, "m");
  // This half goes through the table entry's handler instead of gen(), to cover the way from the
  // parsed endpoint through GenerationDeps to the request.
  api.route("POST", "/v1/images/generations", {200, "application/json", R"({"created":1})"});
  protocol::ToolTable table;
  media::GenerationDeps deps;
  deps.default_base = endpoints.generation_base;
  deps.db_path = db;
  media::add_media_entries(table, deps);
  protocol::ToolCall call;
  call.name = "generate_image";
  call.args = {{"prompt", "p"}, {"output_path", "a.png"}};
  const std::string w = ws();
  protocol::ToolContext ctx;
  ctx.workspace = w;
  auto out = table.find("generate_image")->handler(call, ctx);
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(api.count("/v1/images/generations"), 1u);
}

TEST_F(Generation, VideoEndpointsByBaseUrl) {
  struct Case {
    std::string base_path;  // after the origin
    std::string endpoint;
    bool job;
  };
  // A base ending in /videos or /video/generations is used as the endpoint itself, and an
  // OpenRouter base gets /videos appended. With a trailing slash, /x/videos/ is no longer taken as
  // the endpoint and the standard path is added, yet it still counts as the job form. The empty
  // case stores no base URL and uses the default.
  const std::vector<Case> cases = {
      {"/api/v1/videos", "/api/v1/videos", true},
      {"/v1/video/generations", "/v1/video/generations", false},
      {"/OPENROUTER/v1", "/OPENROUTER/v1/videos", true},
      {"/x/videos/", "/x/videos/v1/video/generations", true},
      {"", "/v1/video/generations", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_path);
    // A fresh database gives each case a single key row; with the earlier rows still there, the
    // lookup could pick one of them.
    fs::remove(db);
    SetUp();
    key("video", c.base_path.empty() ? std::optional<std::string>() : api.origin() + c.base_path, std::nullopt);
    api.route("POST", c.endpoint, {200, "application/json", R"({"pending":true})"});
    auto r = gen("video", "v" + std::to_string(n++) + ".mp4");
    const auto reqs = api.requests();
    ASSERT_FALSE(reqs.empty());
    // The server is shared by the cases and its log grows, so the newest request is the one to
    // look at.
    EXPECT_EQ(reqs.back().path, c.endpoint);
    // The job form sends an empty model, the direct form leaves it out.
    EXPECT_EQ(reqs.back().body, c.job ? R"({"model":"","prompt":"a cat"})" : R"({"prompt":"a cat"})");
    // A job reply without polling_url cannot be followed and is an error with compact JSON. The
    // direct form takes the same reply as a possible asynchronous answer and returns it indented,
    // as a success.
    if (c.job)
      EXPECT_EQ(r.error(), "No polling_url in response: {\"pending\":true}");
    else
      EXPECT_EQ(*r, "API response (may be async):\n{\n  \"pending\": true\n}");
  }
}

TEST_F(Generation, VideoJobPollsAndDownloads) {
  key("video", api.origin() + "/v1/videos", "veo", "sk-video");
  api.route(
      "POST", "/v1/videos",
      {200, "application/json", json({{"id", "job-1"}, {"polling_url", api.origin() + "/v1/videos/job-1"}}).dump()});
  // Four polls are needed. A 500 whose JSON has no status does not end the job, and neither does
  // Completed with a capital letter; the loop stops at the lower-case completed that brings the
  // URL.
  api.route("GET", "/v1/videos/job-1",
            std::vector<ProviderReply>{
                {200, "application/json", R"({"status":"queued"})"},
                {500, "application/json", R"({"oops":1})"},
                {200, "application/json", R"({"status":"Completed"})"},
                {200, "application/json",
                 json({{"status", "completed"}, {"unsigned_urls", {cdn.origin() + "/v.mp4"}}}).dump()}});
  cdn.route("GET", "/v.mp4", {200, "video/mp4", kMp4});
  auto r = gen("video", "clip.mp4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "✅ Video generated and saved to: " + at("clip.mp4").string() +
                    "\nModel: veo\nJob: job-1\nSize: 0.0MB\nPrompt: a cat");
  EXPECT_EQ(slurp(at("clip.mp4")), kMp4);
  // The wait comes before a poll and not after it, so four polls mean four waits of 5000 ms, the
  // first before the job is asked about at all.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(5000)));
  // The poll address is on the endpoint's own origin, so the polls carry the key just as the POST
  // does.
  for (const auto& q : api.requests()) EXPECT_EQ(q.authorization, "Bearer sk-video") << q.path;
  expect_no_key_at(cdn);  // the download address is another origin's
}

TEST_F(Generation, VideoJobOutcomes) {
  key("video", api.origin() + "/v1/videos", "veo");
  // The id is a number on purpose: it is not taken as a job name, and the success text below says
  // unknown.
  api.route("POST", "/v1/videos",
            {200, "application/json", json({{"id", 7}, {"polling_url", api.origin() + "/p"}}).dump()});
  struct Case {
    ProviderReply poll;
    ProviderReply download;
    std::string expect;
  };
  const std::string done = json({{"status", "completed"}, {"unsigned_urls", {api.origin() + "/v"}}}).dump();
  // A completed job without a URL is a successful result with the raw JSON. For downloads,
  // text/html is refused even at 20000 bytes, while application/json with enough bytes passes,
  // which the direct form does not allow. The size limit lies between 9999 and 10000 bytes, and
  // the accepted run of v shows that no video signature is required.
  const std::vector<Case> cases = {
      {{200, "application/json", R"({"status":"failed","error":"nsfw"})"}, {}, "!Video generation failed: nsfw"},
      {{200, "application/json", R"({"status":"failed"})"}, {}, "!Video generation failed: Unknown error"},
      {{200, "application/json", R"({"status":"completed","unsigned_urls":[]})"},
       {},
       "Video completed but no URL found:\n{\"status\":\"completed\",\"unsigned_urls\":[]}"},
      {{200, "text/plain", "not json"}, {}, "!error decoding"},
      {{200, "application/json", done},
       {404, "text/plain", ""},
       "!Video download failed: HTTP 404 Not Found from unsigned_url"},
      {{200, "application/json", done},
       {200, "text/html; charset=utf-8", std::string(20000, '<')},
       "!Video URL returned text/html; charset=utf-8 instead of video. Body: " + std::string(500, '<')},
      {{200, "application/json", done}, {200, "Application/JSON", kMp4}, "✅"},
      {{200, "application/json", done},
       {200, "video/mp4", std::string(9999, 'v')},
       "!Video too small (9999 bytes), likely an error: " + std::string(500, 'v')},
      {{200, "application/json", done}, {200, "video/mp4", std::string(10000, 'v')}, "✅"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Routing again restarts the script at its first reply, so a case does not see the replies of
    // the one before.
    api.route("GET", "/p", c.poll);
    api.route("GET", "/v", c.download);
    const std::string out = "j" + std::to_string(n++) + ".mp4";
    auto r = gen("video", out);
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << r.error();
      EXPECT_FALSE(fs::exists(at(out)));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->starts_with(c.expect)) << *r;
      // The other successful text, for a job without a URL, does not start with the check mark and
      // is not held to a Job line.
      if (c.expect == "✅") {
        EXPECT_NE(r->find("\nJob: unknown\n"), std::string::npos);
      }
    }
  }
  // A job that never ends: the limit of polls, each after its wait.
  max_polls = 3;
  // The cases above have polled too, and their waits would be counted in the total of 3. The
  // timeout text keeps saying 20 minutes although the limit is lowered.
  waits.clear();
  api.route("GET", "/p", {200, "application/json", R"({"status":"running"})"});
  EXPECT_EQ(gen("video", "never.mp4").error(),
            "Video generation timed out after 20 minutes. Check the provider dashboard.");
  EXPECT_EQ(waits.size(), 3u);
}

TEST_F(Generation, VideoDirectDownload) {
  key("video", api.origin() + "/v1/video/generations", "");
  struct Case {
    std::string reply;
    ProviderReply download;
    std::string expect;
  };
  // Holds both addresses, data[0].url and output.video_url, on different paths, so the request log
  // shows which was taken.
  const std::string data =
      json({{"data", {{{"url", cdn.origin() + "/a"}}}}, {"output", {{"video_url", cdn.origin() + "/b"}}}}).dump();
  // The second case has output.video_url alone and must use it. In the direct form a bad type and
  // a small size share one message that names both values, so the expected text shows which of
  // them caused the refusal: text/html at 20000 bytes, or video/mp4 at 9999.
  const std::vector<Case> cases = {
      {data, {200, "video/mp4", kMp4}, "✅ Video generated and saved to: "},
      {json({{"output", {{"video_url", cdn.origin() + "/a"}}}}).dump(), {200, "video/mp4", kMp4}, "✅"},
      {data, {503, "text/plain", "busy"}, "!Video download failed: HTTP 503 Service Unavailable"},
      {data,
       {200, "application/json", std::string(20000, '{')},
       "!Video download invalid (type=application/json, size=20000 bytes): "},
      {data,
       {200, "text/html", std::string(20000, '<')},
       "!Video download invalid (type=text/html, size=20000 bytes): "},
      {data, {200, "video/mp4", std::string(9999, 'v')}, "!Video download invalid (type=video/mp4, size=9999 bytes): "},
  };
  int n = 0;
  for (const auto& c : cases) {
    api.route("POST", "/v1/video/generations", {200, "application/json", c.reply});
    cdn.route("GET", "/a", c.download);
    const std::string out = "d" + std::to_string(n++) + ".mp4";
    auto r = gen("video", out);
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << r.error();
      EXPECT_FALSE(fs::exists(at(out)));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->starts_with(c.expect)) << *r;
      // There is no job in this form, so the result must not have a Job line.
      EXPECT_EQ(r->find("Job:"), std::string::npos);
    }
  }
  EXPECT_EQ(cdn.count("/b"), 0u);  // the data URL wins over output.video_url
  expect_no_key_at(cdn);
}

}  // namespace
}  // namespace varnel::testing
