// Mossel through the companion service: the feed, posting and uploads, takes and
// downloads, a flow imported from a post, and a post's comments, likes and its author's
// follows. Checks of the arguments come before the configuration is read.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/asset_state.hpp"
#include "assets/flow_files.hpp"
#include "assets/registration.hpp"
#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "companion/requests.hpp"
#include "core/utf8.hpp"
#include "flow/commands.hpp"
#include "flow/import.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/os_error.hpp"
#include "store/db_state.hpp"
#include "web/web_text.hpp"

namespace varnel::companion {

using Str = std::string;

// The share and take commands' parameters are the service's own argument records.
VARNEL_RECORD(ShareArgs, field("caption", &T::caption), field("takeMode", &T::take_mode), field("price", &T::price),
              field("assetId", &T::asset_id), field("mediaUrls", &T::media_urls), field("filePaths", &T::file_paths),
              field("filePath", &T::file_path))
VARNEL_RECORD(TakeArgs, field("postId", &T::post_id), field("author", &T::author), field("price", &T::price),
              field("currency", &T::currency), field("filenames", &T::filenames), field("count", &T::count))

namespace {

using FeedParams = ipc::common::Two<"cursor", std::optional<Str>, "authorId", std::optional<Str>>;
using UploadParams = ipc::common::One<"filePath">;
using PostParams = ipc::common::One<"postId">;
// `index` may be absent, and the download handler then takes file 0 of the post.
struct DownloadParams {
  Str post_id;
  std::optional<std::uint32_t> index;
  Str save_path;
};
VARNEL_RECORD(DownloadParams, field("postId", &T::post_id), field("index", &T::index), field("savePath", &T::save_path))
using CommentParams = ipc::common::Two<"postId", Str, "body", Str>;
using AuthorParams = ipc::common::One<"authorId">;

using ipc::Call;

// Borrows the state held by the call's registry; nothing is copied, so the reference must not be
// kept past the call.
const assets::AssetState& mossel_assets(Call& c) { return c.state<assets::AssetState>("assets"); }

// Reads the stored configuration anew on each call and fails when it has no API key, so a handler
// stops here before it sends anything.
Result<TmClientCtx> creator_ctx(Call& c) { return require_creator_ctx(command_db(c), endpoints_of(c)); }

// The trimming serves the test alone and the caller's string stays as it was: " 42 " passes with
// its spaces. A handler that wants the bare id has to trim it itself, as the two comment commands
// do.
Status require_post_id(const std::string& post_id) {
  if (utf8::trim(post_id).empty()) return fail("post_id is required");
  return {};
}

// Like the post check, this refuses a blank id but hands back no trimmed copy.
Status require_author_id(const std::string& author_id) {
  if (utf8::trim(author_id).empty()) return fail("author_id is required");
  return {};
}

// The whole file as UTF-8 text; a file that is not is an error, not skipped.
Result<std::string> read_utf8_file(const std::string& path) {
  // Binary mode keeps line endings as they are on disk, so the text checked and saved is the
  // file's own bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(platform::os_error(errno));
  std::ostringstream out;
  // Streaming an empty file inserts nothing and sets the fail bit on `out`; `str()` still gives an
  // empty string, so that case needs no branch.
  out << in.rdbuf();
  // The move lets the stream give up its buffer instead of copying the whole text.
  std::string text = std::move(out).str();
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Ingests the post's files as assets, then imports the first one that counts as a flow and returns
// the saved path. Files after it are not looked at. The ingest comes first, so its assets stay
// even when no flow is found, and the result of registering the flow does not alter the reply.
Result<std::string> import_flow_from_post(Call& c, const TakeArgs& take) {
  const auto& assets = mossel_assets(c);
  VR_TRY(files, ingest_mossel_take_files(command_db(c), assets, endpoints_of(c), take));
  for (const auto& file : files) {
    // The text is read ahead of the name test because the content test and the save both need it.
    // A binary file listed before the flow therefore ends the import with the UTF-8 error.
    VR_TRY(text, read_utf8_file(file));
    if (!assets::is_flow_file_path(file) && !looks_like_flow_json(text)) continue;
    // Saved through the engine's reading and validation; nothing of it runs here.
    VR_TRY(saved, flow::save_imported_mossel_flow(text, take.post_id, flow::known_tools(c)));
    (void)assets::register_sop_asset(assets, saved, true);
    // The shared pointer keeps the bus alive through both events. Without a bus the flow is still
    // saved and its path returned. The draft is announced before the change to the asset list.
    if (auto bus = c.registry().find_shared<platform::EventBus>()) {
      bus->emit(platform::events::ImportedFlowDraft{true, saved});
      bus->emit(platform::events::AssetsChanged{"sop", saved});
    }
    return saved;
  }
  // Reached when no file passed either test, which includes a post that gave no files at all.
  return fail("this Mossel post has no SOP (.vrflow.json)");
}

// The unfollow is a DELETE, which no shared helper sends.
Result<json> tm_delete(TmClientCtx& ctx, const std::string& path) {
  // Built by hand but with the same device headers, sender and reply parser as the rest of the
  // companion requests. The two error kinds stay apart: `Failed` carries an error text, `Status` a
  // status code and the body, which both go into the message.
  platform::HttpRequest req;
  req.method = "DELETE";
  req.url = ctx.endpoints.tm_api_base + path;
  req.headers = device_headers(ctx);
  auto sent = send_request(*ctx.client, std::move(req));
  if (sent.kind == Sent::Failed) return fail("Request failed: " + sent.error);
  if (sent.kind == Sent::Status)
    return fail(path + " failed (" + web::status_with_phrase(sent.status) + "): " + sent.body);
  return parse_reply(sent);
}

void register_posting_commands(ipc::Dispatcher& d) {
  d.async("tm_mossel_feed", [](Call& c) -> Result<ojson> {
    // Both values are optional; a missing cursor or author reaches the fetch as nullopt, not as an
    // empty string.
    auto [cursor, author_id] = c.params<FeedParams>();
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(fetch_mossel_feed(ctx, cursor, author_id));
  });
  d.async("tm_mossel_upload", [](Call& c) -> Result<ojson> {
    auto file_path = c.params<UploadParams>().value;
    if (utf8::trim(file_path).empty()) return fail("file_path is required");
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(upload_mossel_media(ctx, file_path));
  });
  // One handler under two command names, so a change here alters both. It builds no creator
  // context itself: `share_to_mossel` gets the database and the addresses.
  for (const char* name : {"tm_mossel_share", "tm_mossel_create_post"})
    d.async(name,
            [](Call& c) { return as_text(share_to_mossel(command_db(c), endpoints_of(c), c.params<ShareArgs>())); });
}

void register_take_commands(ipc::Dispatcher& d) {
  d.async("tm_mossel_take", [](Call& c) -> Result<ojson> {
    auto post_id = c.params<PostParams>().value;
    VR_CHECK(require_post_id(post_id));
    VR_TRY(ctx, creator_ctx(c));
    // The id goes through `path_segment` before it joins the path, since the check above rules out
    // only a blank one. The take has no arguments of its own, hence the empty object as body.
    VR_TRY(reply, tm_post_json(ctx, "/sync/mossel/posts/" + path_segment(post_id) + "/take", json::object()));
    return ojson(to_ordered(reply));
  });
  d.async("tm_mossel_download", [](Call& c) -> Result<ojson> {
    auto p = c.params<DownloadParams>();
    // Both are tested trimmed but used as given, so the path written and returned is exactly the
    // one the caller sent.
    if (utf8::trim(p.post_id).empty() || utf8::trim(p.save_path).empty())
      return fail("post_id and save_path are required");
    VR_TRY(ctx, creator_ctx(c));
    // The bytes are fetched in full before the write starts, so a failed download leaves the
    // chosen path untouched.
    VR_TRY(bytes, download_mossel_file(ctx, p.post_id, p.index.value_or(0)));
    VR_CHECK(write_chosen_file(p.save_path, bytes));
    return ojson(p.save_path);
  });
  d.async("ingest_mossel_take", [](Call& c) -> Result<ojson> {
    auto take = c.params<TakeArgs>();
    VR_TRY(files, ingest_mossel_take_files(command_db(c), mossel_assets(c), endpoints_of(c), take));
    // The reply is the number of files ingested, not their paths.
    return ojson(files.size());
  });
  d.async("flow_import_from_mossel", [](Call& c) -> Result<ojson> {
    auto take = c.params<TakeArgs>();
    VR_TRY(path, import_flow_from_post(c, take));
    return ojson(path);
  });
}

void register_social_commands(ipc::Dispatcher& d) {
  d.async("tm_mossel_get_post", [](Call& c) -> Result<ojson> {
    auto post_id = c.params<PostParams>().value;
    VR_CHECK(require_post_id(post_id));
    VR_TRY(ctx, creator_ctx(c));
    // The braces are an empty query: the post is named by the path alone.
    return as_reply_text(tm_get(ctx, "/sync/mossel/posts/" + path_segment(post_id), {}));
  });
  d.async("tm_mossel_comments", [](Call& c) -> Result<ojson> {
    auto post_id = c.params<PostParams>().value;
    VR_CHECK(require_post_id(post_id));
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(fetch_mossel_comments(ctx, std::string(utf8::trim(post_id))));
  });
  d.async("tm_mossel_comment", [](Call& c) -> Result<ojson> {
    auto [post_id, body] = c.params<CommentParams>();
    VR_CHECK(require_post_id(post_id));
    // Trimmed before both checks, so outer spaces do not count towards the limit: 500 characters
    // and a trailing newline pass, 501 characters do not. The trimmed text is also what gets
    // posted.
    std::string text(utf8::trim(body));
    if (text.empty()) return fail("Write a comment");
    if (utf8::count(text) > 500) return fail("Comment too long");
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(post_mossel_comment(ctx, std::string(utf8::trim(post_id)), text));
  });
  d.async("tm_mossel_like_post", [](Call& c) -> Result<ojson> {
    auto post_id = c.params<PostParams>().value;
    VR_CHECK(require_post_id(post_id));
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(like_mossel_post(ctx, post_id));
  });
  d.async("tm_mossel_get_author", [](Call& c) -> Result<ojson> {
    auto author_id = c.params<AuthorParams>().value;
    VR_CHECK(require_author_id(author_id));
    VR_TRY(ctx, creator_ctx(c));
    // The profile, follow and unfollow commands build on this one path; the latter two add
    // "/follow" and differ in the method, POST to follow and DELETE to undo it.
    return as_reply_text(tm_get(ctx, mossel_author_path(author_id), {}));
  });
  d.async("tm_mossel_follow", [](Call& c) -> Result<ojson> {
    auto author_id = c.params<AuthorParams>().value;
    VR_CHECK(require_author_id(author_id));
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(tm_post_json(ctx, mossel_author_path(author_id) + "/follow", json::object()));
  });
  d.async("tm_mossel_unfollow", [](Call& c) -> Result<ojson> {
    auto author_id = c.params<AuthorParams>().value;
    VR_CHECK(require_author_id(author_id));
    VR_TRY(ctx, creator_ctx(c));
    return as_reply_text(tm_delete(ctx, mossel_author_path(author_id) + "/follow"));
  });
}

}  // namespace

// The three groups share no command name, so none replaces another's handler.
void register_mossel_commands(ipc::Dispatcher& d) {
  register_posting_commands(d);
  register_take_commands(d);
  register_social_commands(d);
}

}  // namespace varnel::companion
