/*
 * Generates an image or a video through a configured provider and writes it to a file.
 * run_generation_tool reads the key row, resolves the output path and builds the Context that the
 * other steps share, then picks one of three forms: a chat request, an images request or a video
 * request. The image forms get bytes from the reply or by download and pass them to
 * save_generated_image. The video form downloads at once or polls a job first. A reply that parses
 * but holds no usable media is mostly returned as text, not as a failure, so the model can read
 * it.
 */
#include "media/generation.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/url_parts.hpp"
#include "protocol/chat_message.hpp"
#include "platform/paths.hpp"
#include "store/catalogue_rows.hpp"
#include "store/database.hpp"
#include "tools/tool_paths.hpp"
#include "web/download.hpp"
#include "core/json_depth.hpp"

namespace varnel::media {

namespace fs = std::filesystem;

namespace {

struct Key {
  std::string provider, key_value, model, base_url;
};

// Holds `req`, `deps` and `client` by reference, so it must not outlive the call that made it.
// `base_lower` is only for matching; requests are built from `key.base_url`, whose path may depend
// on case.
struct Context {
  const GenerationRequest& req;
  const GenerationDeps& deps;
  Key key;
  std::string output_file;
  std::string base_lower;
  platform::HttpClient& client;
};

// Gives "404 Not Found" for a known status and "599 <unknown status code>" for one without a
// phrase.
std::string reason(int status) {
  auto phrase = platform::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The host is lowercased because host names ignore case. An address that cannot be split gives an
// empty text, which callers must not treat as an origin.
std::string origin_of(std::string_view url) {
  auto p = platform::split_url(url);
  if (!p) return "";
  return p->scheme + "://" + ascii_lower(p->host) + ":" + p->port;
}

platform::HttpHeaders bearer(const Key& key) { return {{"Authorization", "Bearer " + key.key_value}}; }

// A request to an address from the provider's reply carries the key only when it goes to
// the endpoint's own origin.
platform::HttpHeaders bearer_for(const Key& key, std::string_view url, std::string_view endpoint) {
  const std::string o = origin_of(url);
  // The empty check matters: two addresses that cannot be split would both give "" and compare
  // equal, and the key would be sent.
  if (!o.empty() && o == origin_of(endpoint)) return bearer(key);
  return {};
}

platform::HttpResult<platform::HttpResponse> get(Context& c, const std::string& url, platform::HttpHeaders headers) {
  platform::HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = c.deps.timeouts.request;
  return c.client.send(r);
}

// The key is attached without an origin check, so `url` must be an endpoint built from the
// configured base, not an address taken from a reply.
platform::HttpResult<platform::HttpResponse> post_json(Context& c, const std::string& url, const json& body) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = bearer(c.key);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump();
  r.timeout = c.deps.timeouts.request;
  return c.client.send(r);
}

// Turns the parser's exception into a failed Result, so callers can use VR_TRY and no exception
// leaves the tool.
Result<json> parse(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const std::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
}

// Walks into a reply without throwing: a missing key, an empty array or a value of the wrong type
// gives null. On {"data":[]} the steps "data", 0, "url" stop at the empty array. An integer step
// takes the first element whatever its value, and callers pass 0. The pointer leads into `j` and
// is valid only as long as `j` is.
const json* path_in(const json& j, std::initializer_list<std::variant<const char*, int>> steps) {
  const json* cur = &j;
  for (const auto& s : steps) {
    if (std::holds_alternative<int>(s)) {
      if (!cur->is_array() || cur->empty()) return nullptr;
      cur = &(*cur)[0];
    } else {
      const char* k = std::get<const char*>(s);
      if (!cur->is_object() || !cur->contains(k)) return nullptr;
      cur = &(*cur)[k];
    }
  }
  return cur;
}

// A value that is not a string counts as absent, so callers have one case to handle for both.
std::optional<std::string> text_at(const json& j, std::initializer_list<std::variant<const char*, int>> steps) {
  const json* v = path_in(j, steps);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Invalid UTF-8 is replaced, since the default handler of dump would throw while a message is
// being built.
std::string pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The cut is by bytes and may fall inside a character, hence the lossy conversion after it.
std::string excerpt(std::string_view body) { return utf8::lossy(body.substr(0, 500)); }

// Returns "" for a missing header and for one with control or non-ASCII bytes, as the value is put
// into messages. Callers then find neither JSON nor HTML in it, and the size check is left to
// decide.
std::string content_type(const platform::HttpHead& head) {
  auto v = head.header("content-type");
  if (!v) return "";
  for (unsigned char ch : *v)
    if (!(ch == '\t' || (ch >= 0x20 && ch < 0x7F))) return "";
  return *v;
}

Status write_bytes(const fs::path& p, std::string_view bytes) { return platform::write_file_no_follow(p, bytes); }

// Tells the kind from the first bytes, not from the name or the header. The size tests come first
// so that substr stays in range. For WebP, bytes 4 to 7 hold a length and are skipped. An unknown
// kind is "".
std::string image_kind(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

std::string note_suffix(const std::optional<std::string>& note) { return note ? "\nNote: " + *note : ""; }

// The checks of a downloaded image: a 2xx status and at least 100 bytes.
Result<std::string> checked_image(platform::HttpResponse r) {
  if (!r.head.success()) return fail(fmt::format("Image download failed: HTTP {}", reason(r.head.status)));
  if (r.body.size() < 100)
    return fail(fmt::format("Image download too small ({} bytes), likely an error", r.body.size()));
  return std::move(r.body);
}

// Asks for the image through the chat endpoint. The reply may carry it inline as a data URL or as
// an address to download; both end in `bytes`. If neither gives any, the message text is returned,
// or else the whole reply.
Result<std::string> chat_form(Context& c) {
  const std::string url = join_base_url(c.key.base_url, "/v1/chat/completions", c.deps.default_base);
  json body = {{"model", c.key.model},
               {"messages", json::array({protocol::ChatMessage::user(c.req.prompt).to_json()})},
               {"modalities", json::array({"image"})}};
  auto r = post_json(c, url, body);
  if (!r) return fail("API call failed: " + r.error().message);
  if (!r->head.success()) return fail("Image API error: " + r->body);
  VR_TRY(reply, parse(r->body));
  std::optional<std::string> image = text_at(reply, {"choices", 0, "message", "images", 0, "image_url", "url"});
  std::optional<std::string> bytes;
  if (image && image->starts_with("data:image")) {
    if (auto comma = image->find(','); comma != std::string::npos) {
      // The payload starts after the first comma and ends before the next one, if there is one:
      // "data:image/png;base64,AAAA" leaves "AAAA". A data URL without a comma leaves `bytes`
      // unset.
      std::string_view rest = std::string_view(*image).substr(comma + 1);
      rest = rest.substr(0, rest.find(','));
      VR_TRY(decoded, base64_decode(rest));
      bytes = std::move(decoded);
    }
  } else if (image) {
    // Fetched without the key, as the address comes from the reply.
    auto d = get(c, *image, {});
    if (!d) return fail(d.error().message);
    VR_TRY(checked, checked_image(std::move(*d)));
    bytes = std::move(checked);
  }
  if (!bytes) {
    if (auto text = text_at(reply, {"choices", 0, "message", "content"})) return "Image generated. Response:\n" + *text;
    return "Unexpected response format:\n" + pretty(reply);
  }
  // The path in the message is the one returned here, because saving may change the extension.
  VR_TRY(saved, save_generated_image(c.output_file, *bytes, c.req.workspace));
  return fmt::format("✅ Image generated and saved to: {}{}\nModel: {}\nPrompt: {}", saved.first,
                     note_suffix(saved.second), c.key.model, c.req.prompt);
}

Result<std::string> images_form(Context& c) {
  const std::string url = join_base_url(c.key.base_url, "/v1/images/generations", c.deps.default_base);
  json body = {{"prompt", c.req.prompt}, {"n", 1}, {"size", "1024x1024"}};
  // An empty model is left out of the body rather than sent as "", so the provider can use its
  // default.
  if (!c.key.model.empty()) body["model"] = c.key.model;
  auto r = post_json(c, url, body);
  if (!r) return fail("API call failed: " + r.error().message);
  if (!r->head.success()) return fail("Image API error: " + r->body);
  VR_TRY(reply, parse(r->body));
  auto image = text_at(reply, {"data", 0, "url"});
  // A reply without a "url" text in its first data item is shown whole instead of being reported
  // as an error.
  if (!image) return "API response:\n" + pretty(reply);
  auto d = get(c, *image, {});
  if (!d) return fail(d.error().message);
  VR_TRY(bytes, checked_image(std::move(*d)));
  VR_TRY(saved, save_generated_image(c.output_file, bytes, c.req.workspace));
  // A KB is 1000 bytes here, as the MB in megabytes is 1000000: 2500 bytes read "2.5KB".
  return fmt::format("✅ Image generated and saved to: {}{}\nModel: {}\nSize: {:.1f}KB\nPrompt: {}", saved.first,
                     note_suffix(saved.second), c.key.model, static_cast<double>(bytes.size()) / 1000.0, c.req.prompt);
}

std::string megabytes(std::size_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / 1000000.0); }

Result<std::string> job_download(Context& c, const std::string& url, const std::string& endpoint,
                                 const std::string& job) {
  // The address comes from the job's state, so bearer_for decides whether the key goes along.
  auto r = get(c, url, bearer_for(c.key, url, endpoint));
  if (!r) return fail("Video download failed: " + r.error().message);
  if (!r->head.success())
    return fail(fmt::format("Video download failed: HTTP {} from unsigned_url", reason(r->head.status)));
  const std::string type = content_type(r->head);
  const std::string& body = r->body;
  // A 2xx status is not enough: an error page or a JSON message would otherwise be saved under a
  // video's name. The excerpt shows the model what came instead.
  if (type.find("application/json") != std::string::npos || type.find("text/html") != std::string::npos)
    return fail(fmt::format("Video URL returned {} instead of video. Body: {}", type, excerpt(body)));
  if (body.size() < 10000)
    return fail(fmt::format("Video too small ({} bytes), likely an error: {}", body.size(), excerpt(body)));
  const fs::path out(c.output_file);
  // The extension only selects what the first bytes are compared with, "mp4" when the name has
  // none; the file name itself is not changed. A mismatch is logged and the file is still written,
  // unlike the checks above, which refuse.
  std::string ext =
      out.filename().has_extension() ? utf8::to_lower(out.filename().extension().string().substr(1)) : "mp4";
  if (!web::sniff_media_kind(body, ext))
    log::error("[WARN] Video magic bytes don't match .{} — saving anyway ({} bytes)", ext, body.size());
  VR_CHECK(write_bytes(out, body));
  return fmt::format("✅ Video generated and saved to: {}\nModel: {}\nJob: {}\nSize: {}MB\nPrompt: {}", c.output_file,
                     c.key.model, job, megabytes(body.size()), c.req.prompt);
}

// For replies that name the finished video directly. The request carries no key, and type and size
// are judged together before anything is written.
Result<std::string> direct_download(Context& c, const std::string& url) {
  auto r = get(c, url, {});
  if (!r) return fail(r.error().message);
  if (!r->head.success()) return fail(fmt::format("Video download failed: HTTP {}", reason(r->head.status)));
  const std::string type = content_type(r->head);
  const std::string& body = r->body;
  // An HTML page is an error page here too, never a video.
  if (type.find("application/json") != std::string::npos || type.find("text/html") != std::string::npos ||
      body.size() < 10000)
    return fail(fmt::format("Video download invalid (type={}, size={} bytes): {}", type, body.size(), excerpt(body)));
  VR_CHECK(write_bytes(c.output_file, body));
  return fmt::format("✅ Video generated and saved to: {}\nModel: {}\nSize: {}MB\nPrompt: {}", c.output_file,
                     c.key.model, megabytes(body.size()), c.req.prompt);
}

Result<std::string> video(Context& c) {
  const std::string& bl = c.base_lower;
  std::string endpoint;
  // A base that already names a video endpoint is used as it is; otherwise the path is added,
  // "/v1/videos" for an "openrouter" base and "/v1/video/generations" for the rest.
  if (bl.ends_with("/videos") || bl.ends_with("/video/generations")) {
    endpoint = c.key.base_url;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  } else if (bl.find("openrouter") != std::string::npos) {
    endpoint = join_base_url(c.key.base_url, "/v1/videos", c.deps.default_base);
  } else {
    endpoint = join_base_url(c.key.base_url, "/v1/video/generations", c.deps.default_base);
  }
  // Decides how the reply is read: as a job to poll, or as a result with the address in it. A base
  // ending in "/video/generations" does not contain "/videos", so it is a job only if "openrouter"
  // occurs in it.
  const bool job_mode = bl.find("openrouter") != std::string::npos || bl.find("/videos") != std::string::npos;
  json body = {{"prompt", c.req.prompt}};
  // In job mode the model is sent even when empty; otherwise an empty one is left out.
  if (job_mode || !c.key.model.empty()) body["model"] = c.key.model;
  auto r = post_json(c, endpoint, body);
  if (!r) return fail("Video API call failed: " + r.error().message);
  if (!r->head.success()) return fail("Video API error: " + r->body);
  VR_TRY(reply, parse(r->body));
  if (!job_mode) {
    // Two reply shapes are tried in turn, the first data item and then "output". A reply with
    // neither is returned as text, as it may describe work still running.
    auto url = text_at(reply, {"data", 0, "url"});
    if (!url) url = text_at(reply, {"output", "video_url"});
    if (!url) return "API response (may be async):\n" + pretty(reply);
    return direct_download(c, *url);
  }
  auto polling = text_at(reply, {"polling_url"});
  if (!polling) return fail("No polling_url in response: " + compact(reply));
  const std::string job = text_at(reply, {"id"}).value_or("unknown");
  // Each round checks the limit, waits and then asks, so the first poll comes one interval after
  // the request, and a `max_polls` of 0 fails without any poll. Only "failed" and "completed" end
  // the loop by status; any other or missing status leads to another round.
  for (unsigned count = 0;;) {
    if (count >= c.deps.timeouts.max_polls)
      return fail("Video generation timed out after 20 minutes. Check the provider dashboard.");
    ++count;
    // `deps.wait` replaces the real sleep when set and must return false for a cancel, as
    // sleep_for does.
    const bool waited = c.deps.wait ? c.deps.wait(c.deps.timeouts.poll_interval)
                                    : platform::sleep_for(c.deps.timeouts.poll_interval, platform::current_token());
    if (!waited) return fail_cancelled();
    // Checked against the endpoint on each poll, because the polling address was chosen by the
    // provider.
    auto p = get(c, *polling, bearer_for(c.key, *polling, endpoint));
    if (!p) return fail(p.error().message);
    VR_TRY(state, parse(p->body));
    const std::string status = text_at(state, {"status"}).value_or("");
    if (status == "failed")
      return fail("Video generation failed: " + text_at(state, {"error"}).value_or("Unknown error"));
    if (status == "completed") {
      if (auto url = text_at(state, {"unsigned_urls", 0})) return job_download(c, *url, endpoint, job);
      return "Video completed but no URL found:\n" + compact(state);
    }
  }
}

}  // namespace

// Avoids a doubled slash or version: a base ending in "/v1/" is trimmed to "/v1", and "/v1/videos"
// then loses its own "/v1", so the result ends in "/v1/videos". A base without "/v1" gets the full
// path. The default base is joined as it stands, with no trimming.
std::string join_base_url(std::string_view base, std::string_view path, std::string_view default_base) {
  if (base.empty()) return std::string(default_base) + std::string(path);
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.ends_with("/v1") && path.starts_with("/v1")) path.remove_prefix(3);
  return b + std::string(path);
}

Result<std::pair<std::string, std::optional<std::string>>> save_generated_image(
    const std::string& output, std::string_view bytes, const std::optional<std::string>& workspace) {
  fs::path out(output);
  std::optional<std::string> ext;
  if (out.filename().has_extension()) {
    std::string e = out.filename().extension().string().substr(1);
    // An extension that is not valid UTF-8 is treated as none, which keeps it out of the note.
    if (utf8::valid(e)) ext = ascii_lower(e);
  }
  const std::string kind = image_kind(bytes);
  std::optional<std::string> note;
  // Renames only when the content is known and the name disagrees. "cat.png" with JPEG bytes
  // becomes "cat.jpg" and gets a note; "cat.jpeg" and "cat.JPG" stay, since the extension was
  // lowercased and "jpeg" counts as "jpg". With unknown content the requested name is kept.
  if (!kind.empty() && !(ext && (*ext == kind || (*ext == "jpeg" && kind == "jpg")))) {
    note = fmt::format("renamed from .{} → .{} (content was {})", ext.value_or("(none)"), kind, kind);
    out.replace_extension(kind);
    // The new name is a path of its own: a link planted there is judged like the requested one.
    VR_TRY(confined, tools::resolve_tool_path(out.string(), workspace, true));
    out = confined;
  }
  VR_CHECK(write_bytes(out, bytes));
  return std::pair{out.string(), note};
}

// Everything that can be refused locally, the database, the key row and the path, is settled
// before the first request, so a bad path does not cost a generation.
Result<std::string> run_generation_tool(const GenerationRequest& req, const GenerationDeps& deps) {
  const fs::path db = deps.db_path.empty() ? platform::data_dir() / store::kDatabaseFile : deps.db_path;
  auto conn = store::Connection::open(db.string());
  if (!conn) return fail("DB open failed: " + conn.error());
  auto row = store::query_generation_key(*conn, req.capability);
  if (!row)
    return fail(
        fmt::format("No {} generation model configured. Add one in Settings → Model Management with capability '{}'.",
                    req.capability, req.capability));
  // The fields are filled by position, so the order of Key and of the row's tuple must stay the
  // same.
  Key key{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row), std::get<3>(*row)};
  auto resolved = tools::resolve_tool_path(req.output_path, req.workspace, true);
  if (!resolved) return fail(resolved.error());
  std::error_code ec;
  // An error here is ignored on purpose of flow: if the directory is missing, the write at the end
  // fails and reports it.
  if (auto parent = fs::path(*resolved).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  platform::HttpClientOptions options;
  options.timeout = deps.timeouts.request;
  platform::HttpClient client(options);
  // `base_lower` starts empty and is filled on the next line from `c.key`, because `key` has been
  // moved from by then.
  Context c{req, deps, std::move(key), *resolved, "", client};
  c.base_lower = utf8::to_lower(c.key.base_url);
  // Any capability other than "image" is handled as a video.
  if (req.capability == "image")
    return c.base_lower.find("openrouter") != std::string::npos ? chat_form(c) : images_form(c);
  return video(c);
}

}  // namespace varnel::media
