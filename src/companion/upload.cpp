/*
 * Sends assets and task deliverables to the companion service and hands its reply back as text.
 * Each upload first needs a usable config, then gathers its fields, reads the file whole into
 * memory if there is one, and posts. File uploads of both kinds meet in send_multipart, while text
 * and assets without a file go out as JSON. Failures come back as error text, and nothing here
 * retries.
 */
#include "companion/upload.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "companion/requests.hpp"
#include "core/utf8.hpp"
#include "web/web_text.hpp"

namespace varnel::companion {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A path ending in a slash has no last component, and a name that isn't valid UTF-8 can't go into
// the form as text. Both are sent as "file".
std::string file_name_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() || !utf8::valid(name) ? "file" : name;
}

Result<std::string> read_whole(const std::string& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // refused before the stream is opened.
  if (std::filesystem::is_directory(path, ec)) return fail("Cannot read file: Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot read file: {} (os error {})", std::strerror(errno), errno));
  std::ostringstream out;
  // An empty file puts no characters through, which sets the fail bit on out, but str() still
  // returns the empty string that is wanted.
  out << in.rdbuf();
  return out.str();
}

// Shared by asset and deliverable uploads. The caller supplies the prefix for a request that
// failed and a function that words an unwelcome status, because the two endpoints report these
// differently.
Result<std::string> send_multipart(TmClientCtx& ctx, const std::string& path,
                                   std::vector<platform::MultipartPart> parts, const char* failed_prefix,
                                   const std::function<std::string(const Sent&)>& status_text) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = ctx.endpoints.tm_api_base + path;
  req.headers = device_headers(ctx);
  req.multipart = std::move(parts);
  auto sent = send_request(*ctx.client, std::move(req));
  if (sent.kind == Sent::Failed) return fail(failed_prefix + sent.error);
  if (sent.kind == Sent::Status) return fail(status_text(sent));
  VR_TRY(reply, parse_reply(sent));
  return reply_text(reply);
}

// An empty string counts as absent, so the field is left out of the request rather than sent
// blank.
std::optional<std::string> kept(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Trims before the emptiness test, so a value of blanks alone is dropped here, whereas kept on its
// own would pass it through.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return kept(std::string(utf8::trim(*v)));
}

}  // namespace

Result<std::string> upload_tm_asset(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                    const AssetUpload& a) {
  VR_TRY(config, load_tm_config(db));
  if (config.api_key.empty()) return fail("Pellory not configured.");
  // config is moved from here, so the key check has to come first and later code must go through
  // ctx.
  auto ctx = make_ctx(std::move(config), endpoints);
  // Normalised before the test, so a reference that normalises to nothing is omitted.
  std::optional<std::string> source = a.sourceRef ? kept(normalize_source_ref(*a.sourceRef)) : std::nullopt;
  // The optional fields in the order they are sent.
  const std::pair<const char*, std::optional<std::string>> optional_fields[] = {
      {"asset_id", kept(a.assetId)},
      {"brand_id", kept(a.brandId)},
      {"project_id", kept(a.projectId)},
      {"description", kept(a.description)},
      {"preview_url", kept(a.previewUrl)},
      {"live_url", kept(a.liveUrl)},
      {"source_ref", source},
      {"asset_type", trimmed(a.platformAssetType)},
      {"render_type", trimmed(a.renderType)},
      {"deliverable_key", trimmed(a.deliverableKey)},
      {"status", kept(a.status)}};
  // An empty path means the same as no path: the asset is registered by its fields alone. This
  // branch sends category, type and title even when empty, while the multipart branch leaves out
  // empty ones.
  if (!a.filePath || a.filePath->empty()) {
    json body{{"category", a.category}, {"type", a.assetType}, {"title", a.title}};
    for (const auto& [name, value] : optional_fields)
      if (value) body[name] = *value;
    VR_TRY(reply, tm_post_json(ctx, "/sync/asset", body));
    return reply_text(reply);
  }
  // Read before the request is built, so an unreadable file ends the call with nothing sent.
  VR_TRY(bytes, read_whole(*a.filePath));
  std::vector<platform::MultipartPart> parts;
  parts.push_back({"file", std::move(bytes), file_name_of(*a.filePath), "application/octet-stream"});
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"category", a.category}, {"type", a.assetType}, {"title", a.title}})
    if (!value.empty()) parts.push_back({name, value, "", ""});
  for (const auto& [name, value] : optional_fields)
    if (value) parts.push_back({name, *value, "", ""});
  return send_multipart(ctx, "/sync/asset", std::move(parts), "Upload failed: ", [](const Sent& s) {
    return fmt::format("/sync/asset failed ({}): {}", web::status_with_phrase(s.status), s.body);
  });
}

std::string_view deliverable_mime_type(std::string_view name) {
  // The shortest suffixes below have four characters, so a shorter name can't match. Matching is
  // case-sensitive: "plan.pdf" gets the PDF type, "plan.PDF" the generic one.
  if (name.size() < 4) return "application/octet-stream";
  if (name.ends_with(".pdf")) return "application/pdf";
  if (name.ends_with(".pptx") || name.ends_with(".ppt"))
    return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  if (name.ends_with(".docx")) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (name.ends_with(".xlsx")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (name.ends_with(".pages")) return "application/x-iwork-pages-sffpages";
  if (name.ends_with(".key")) return "application/x-iwork-keynote-sffkey";
  if (name.ends_with(".numbers")) return "application/x-iwork-numbers-sffnumbers";
  return "application/octet-stream";
}

Result<std::string> submit_text(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                const std::string& task_id, const std::string& content) {
  VR_TRY(ctx, require_tm_ctx(db, endpoints));
  // The device and user come from the stored config held in ctx, so the caller supplies only the
  // task and its content.
  json body{{"content", content},
            {"deliverable_type", "text"},
            {"device_id", ctx.config.device_id},
            {"task_id", task_id},
            {"user_id", ctx.config.user_email}};
  auto sent =
      send_request(*ctx.client, json_post(endpoints.tm_api_base + "/sync/deliverable", body, device_headers(ctx)));
  if (sent.kind == Sent::Failed) return fail("Submit failed: " + sent.error);
  if (sent.kind == Sent::Status) return fail("Deliverable submit failed: " + sent.body);
  VR_TRY(reply, parse_reply(sent));
  return reply_text(reply);
}

Result<std::string> submit_file(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                const std::string& task_id, const std::string& file_path) {
  VR_TRY(ctx, require_tm_ctx(db, endpoints));
  // The one cleaned name serves as the file_name field, as the file part's name and as the source
  // of the MIME type. When it falls back to "file", the type is therefore the generic one.
  std::string name = file_name_of(file_path);
  VR_TRY(bytes, read_whole(file_path));
  std::vector<platform::MultipartPart> parts{{"device_id", ctx.config.device_id, "", ""},
                                             {"user_id", ctx.config.user_email, "", ""},
                                             {"task_id", task_id, "", ""},
                                             {"deliverable_type", "file", "", ""},
                                             {"file_name", name, "", ""}};
  parts.push_back({"file", std::move(bytes), name, std::string(deliverable_mime_type(name))});
  return send_multipart(ctx, "/sync/deliverable", std::move(parts),
                        "Upload failed: ", [](const Sent& s) { return "File upload failed: " + s.body; });
}

}  // namespace varnel::companion
