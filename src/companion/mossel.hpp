// The publishing side of the companion service and its market, as client operations
// over the request helpers: the feed, likes, comments, uploads and posts, one file of a
// post, a brief and its merchant pack, the website scaffold, a post shared from the
// desktop, and a taken post's files brought into its purchased folder. Every id that
// goes into a path is one percent-encoded segment, so no id can point a request that
// carries the device key somewhere else.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_state.hpp"
#include "companion/config.hpp"
#include "companion/requests.hpp"

namespace varnel::companion {

// Unreserved bytes (letters, digits, "-._~") kept, every other byte "%XX"; a segment
// that would read as "." or ".." has its dots encoded too.
std::string path_segment(std::string_view id);
// "/sync/mossel/authors/{}" with the trimmed id as one segment.
std::string mossel_author_path(std::string_view author_id);

struct UploadFilePart {
  std::string field_name, file_name, bytes;
};
using TextFields = std::vector<std::pair<std::string, std::string>>;

// The last component of `path` ("/" and "\" both separate), or "" when there is none or
// it is "." or "..".
std::string last_name_component(std::string_view path);
// (file name, whole content); "Cannot read file: {}".
Result<std::pair<std::string, std::string>> read_upload_file_part(const std::string& path);
Result<json> tm_post_multipart(TmClientCtx& ctx, const std::string& path, const TextFields& fields,
                               const std::vector<UploadFilePart>& files);

Result<json> fetch_mossel_feed(TmClientCtx& ctx, const std::optional<std::string>& cursor,
                               const std::optional<std::string>& author_id);
Result<json> like_mossel_post(TmClientCtx& ctx, const std::string& post_id);
Result<json> fetch_mossel_comments(TmClientCtx& ctx, const std::string& post_id);
Result<json> post_mossel_comment(TmClientCtx& ctx, const std::string& post_id, const std::string& body);
Result<std::string> download_mossel_file(TmClientCtx& ctx, const std::string& post_id, std::uint32_t index);
Result<json> upload_mossel_media(TmClientCtx& ctx, const std::string& file_path);

// The shortest decimal text that reads back as `price`, never with an exponent.
std::string price_text(double price);
Result<json> create_mossel_post(TmClientCtx& ctx, std::optional<double> price,
                                const std::vector<std::string>& media_urls, const std::vector<std::string>& local_files,
                                const std::optional<std::string>& caption, const std::optional<std::string>& take_mode);

struct ShareArgs {
  std::optional<std::string> caption, take_mode;
  std::optional<double> price;
  std::optional<std::string> asset_id;
  std::optional<std::vector<std::string>> media_urls, file_paths;
  std::optional<std::string> file_path;
};
Result<std::string> share_to_mossel(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                    const ShareArgs& args);

Result<json> fetch_market_brief(TmClientCtx& ctx, const std::string& brief_id);
Result<std::string> download_merchant_pack(TmClientCtx& ctx, const std::string& brief_id);
Result<std::string> download_website_scaffold(TmClientCtx& ctx);

struct TakeArgs {
  std::string post_id;
  std::optional<std::string> author;
  std::optional<double> price;
  std::optional<std::string> currency;
  std::optional<std::vector<std::string>> filenames;
  std::optional<std::uint32_t> count;
};
// The name file `index` is written under: the given name's last component, or
// "mossel-{safe id}-{index}" when it has none.
std::string take_file_name(const TakeArgs& take, std::size_t index);
// The written paths in index order; files written before a failure stay, and the
// failure names the file.
Result<std::vector<std::string>> ingest_mossel_take_files(const store::DbState& db, const assets::AssetState& assets,
                                                          const platform::ServiceEndpoints& endpoints,
                                                          const TakeArgs& take);

// At start-up, before any take runs: each take a crash ended has its temporary files
// removed and its whole files recorded in the library.
void recover_interrupted_takes(const assets::AssetState& assets);

// Writes `bytes` at a path the user chose through a temporary file beside it and a
// rename, so a failure leaves what was there; "Write failed: {}".
Status write_chosen_file(const std::string& path, std::string_view bytes);

// The text reads as a flow document with a step or an id.
bool looks_like_flow_json(std::string_view text);

}  // namespace varnel::companion
