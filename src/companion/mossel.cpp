/*
 * Turns feed, post, comment, brief and scaffold operations into requests to the service, and local
 * files into multipart uploads. An id that goes into a path is encoded by path_segment first; the
 * request helpers then add the credentials, send, and turn the outcome into a value or one error
 * text. A new post takes one of two routes, multipart when there are local files and JSON
 * otherwise, both fed from the same text fields. Nothing is kept here between calls: the context
 * passed in carries the client, the endpoints and the device's configuration.
 */
#include "companion/mossel.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/library.hpp"
#include "core/utf8.hpp"
#include "flow/document.hpp"
#include "platform/os_error.hpp"
#include "web/web_text.hpp"
#include "core/json_depth.hpp"

namespace varnel::companion {

namespace {

namespace fs = std::filesystem;

// Only the id is encoded. `tail` is appended as it stands so that it can hold slashes and a query,
// as in "/download?index=2", and so must be text the caller built itself.
std::string post_path(const std::string& post_id, std::string_view tail = {}) {
  return "/sync/mossel/posts/" + path_segment(post_id) + std::string(tail);
}

}  // namespace

std::string path_segment(std::string_view id) {
  // A dot segment would be folded away by the client and name the folder above.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  // A separator inside the id is encoded too, so "a/b" stays one segment, "a%2Fb".
  return web::encode_query(id);
}

std::string mossel_author_path(std::string_view author_id) {
  return "/sync/mossel/authors/" + path_segment(utf8::trim(author_id));
}

std::string last_name_component(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A path that ends in a separator, such as "a/b/", leaves an empty name. A NUL is refused
  // because C file calls would end the name there.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return {};
  return std::string(name);
}

Result<std::pair<std::string, std::string>> read_upload_file_part(const std::string& path) {
  std::string name = last_name_component(path);
  // This name is only what the service is told; the file itself is still opened by its full path.
  if (name.empty() || !utf8::valid(name)) name = "media";
  std::error_code ec;
  // Tested before opening, because on some platforms a directory opens as a stream and fails only
  // when read. If the test itself fails it yields false, and the open below reports the error.
  if (fs::is_directory(path, ec)) return fail("Cannot read file: " + platform::os_error(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read file: " + platform::os_error(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file is a success with empty content: inserting an empty buffer sets the fail bit on
  // `out`, not the bad bit on `in`.
  if (in.bad()) return fail("Cannot read file: " + platform::os_error(EIO));
  return std::pair{std::move(name), std::move(out).str()};
}

// File parts go first, then the text fields, which carry an empty file name and type. The type of
// a file part is looked up from its file name, not from its bytes. A 2xx reply whose body could
// not be read comes out of parse_reply as a parse error.
Result<json> tm_post_multipart(TmClientCtx& ctx, const std::string& path, const TextFields& fields,
                               const std::vector<UploadFilePart>& files) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = ctx.endpoints.tm_api_base + path;
  req.headers = device_headers(ctx);
  for (const auto& f : files)
    req.multipart.push_back({f.field_name, f.bytes, f.file_name, assets::mime_for_extension(f.file_name)});
  for (const auto& [name, value] : fields) req.multipart.push_back({name, value, "", ""});
  auto sent = send_request(*ctx.client, std::move(req));
  if (sent.kind == Sent::Failed) return fail("Upload failed: " + sent.error);
  if (sent.kind == Sent::Status)
    return fail(fmt::format("{} failed ({}): {}", path, web::status_with_phrase(sent.status), sent.body));
  return parse_reply(sent);
}

Result<json> fetch_mossel_feed(TmClientCtx& ctx, const std::optional<std::string>& cursor,
                               const std::optional<std::string>& author_id) {
  Query q;
  // An empty cursor or author counts as absent, so neither is sent as a blank parameter.
  if (cursor && !cursor->empty()) q.emplace_back("cursor", *cursor);
  if (author_id && !author_id->empty()) q.emplace_back("author_id", *author_id);
  return tm_get(ctx, "/sync/mossel/feed", q);
}

Result<json> like_mossel_post(TmClientCtx& ctx, const std::string& post_id) {
  return tm_post_json(ctx, post_path(post_id, "/like"), json::object());
}

Result<json> fetch_mossel_comments(TmClientCtx& ctx, const std::string& post_id) {
  return tm_get(ctx, post_path(post_id, "/comments"), {});
}

Result<json> post_mossel_comment(TmClientCtx& ctx, const std::string& post_id, const std::string& body) {
  return tm_post_json(ctx, post_path(post_id, "/comments"), json{{"body", body}});
}

Result<std::string> download_mossel_file(TmClientCtx& ctx, const std::string& post_id, std::uint32_t index) {
  // tm_get_bytes takes a whole URL, unlike tm_get, so the base is joined here.
  return tm_get_bytes(ctx, ctx.endpoints.tm_api_base + post_path(post_id, "/download?index=" + std::to_string(index)));
}

Result<json> upload_mossel_media(TmClientCtx& ctx, const std::string& file_path) {
  VR_TRY(part, read_upload_file_part(file_path));
  return tm_post_multipart(ctx, "/sync/mossel/uploads", {}, {{"file", std::move(part.first), std::move(part.second)}});
}

std::string price_text(double price) {
  // Fixed notation needs up to 309 digits for the largest doubles and fewer than 340 characters
  // for the smallest, so 400 holds any value and the result code needs no test.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, price, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<json> create_mossel_post(TmClientCtx& ctx, std::optional<double> price,
                                const std::vector<std::string>& media_urls, const std::vector<std::string>& local_files,
                                const std::optional<std::string>& caption,
                                const std::optional<std::string>& take_mode) {
  TextFields fields;
  if (caption && !caption->empty()) fields.emplace_back("caption", *caption);
  std::string mode = take_mode ? std::string(utf8::trim(*take_mode)) : std::string();
  // A missing mode and one of blanks alone both end up as "free", so the field is sent in either
  // case.
  if (mode.empty()) mode = "free";
  fields.emplace_back("take_mode", mode);
  // A price is sent only in "paid" mode and above zero; NaN fails this comparison as well.
  if (mode == "paid" && price && *price > 0) fields.emplace_back("price", price_text(*price));

  std::vector<std::string> files;
  for (const auto& f : local_files)
    if (!f.empty()) files.push_back(f);
  // One non-empty local path is enough to choose the multipart route, which carries the fields and
  // the files but not `media_urls`.
  if (!files.empty()) {
    std::vector<UploadFilePart> parts;
    const char* field = files.size() == 1 ? "file" : "files";
    for (const auto& f : files) {
      // Every file is read into memory before the single request goes out, so an unreadable one
      // ends the call with no post created.
      VR_TRY(part, read_upload_file_part(f));
      parts.push_back({field, std::move(part.first), std::move(part.second)});
    }
    return tm_post_multipart(ctx, "/sync/mossel/posts", fields, parts);
  }
  json body = json::object();
  for (const auto& [name, value] : fields) {
    if (name == "price") {
      // The price was made text for the multipart route and is read back here as a JSON number:
      // 5.0 was written "5" and goes out as 5. An infinite price was written "inf", which is not
      // JSON, so it stays a string.
      auto number = parse_json(value, false);
      body[name] = number.is_number() ? number : json(value);
    } else {
      body[name] = value;
    }
  }
  if (!media_urls.empty()) {
    json attachments = json::array();
    for (const auto& url : media_urls) {
      auto cut = url.rfind('/');
      attachments.push_back({{"url", url}, {"filename", cut == std::string::npos ? url : url.substr(cut + 1)}});
    }
    body["media_urls"] = media_urls;
    body["attachments"] = std::move(attachments);
  }
  return tm_post_json(ctx, "/sync/mossel/posts", body);
}

Result<std::string> share_to_mossel(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                    const ShareArgs& args) {
  VR_TRY(ctx, require_creator_ctx(db, endpoints));
  std::vector<std::string> files = args.file_paths.value_or(std::vector<std::string>{});
  // The single path joins the end of the list, so both ways of naming files reach
  // create_mossel_post as one.
  if (args.file_path && !args.file_path->empty()) files.push_back(*args.file_path);
  VR_TRY(reply, create_mossel_post(ctx, args.price, args.media_urls.value_or(std::vector<std::string>{}), files,
                                   args.caption, args.take_mode));
  return reply_text(reply);
}

Result<json> fetch_market_brief(TmClientCtx& ctx, const std::string& brief_id) {
  return tm_get(ctx, "/sync/market/briefs/" + path_segment(brief_id), {});
}

Result<std::string> download_merchant_pack(TmClientCtx& ctx, const std::string& brief_id) {
  return tm_get_bytes(ctx,
                      ctx.endpoints.tm_api_base + "/sync/market/briefs/" + path_segment(brief_id) + "/merchant-pack");
}

Result<std::string> download_website_scaffold(TmClientCtx& ctx) {
  return tm_get_bytes(ctx, ctx.endpoints.tm_api_base + "/sync/scaffold/website");
}

bool looks_like_flow_json(std::string_view text) {
  auto doc = flow::parse_flow_json(text);
  if (!doc) return false;
  // Parsing alone is not enough: a document with neither a step nor an id is turned down.
  return !doc->steps.empty() || !doc->id.empty();
}

}  // namespace varnel::companion
