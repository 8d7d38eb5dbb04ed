// The media tools: each tool's handler (`handlers::<name>`, listed by the build from the
// definition files) reads a call's arguments, resolves its paths and runs the tool; each
// answers with its result object as compact JSON with sorted keys, or a plain error text.
// Synchronous on the caller's thread; no state.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "media/media_call.hpp"

namespace varnel::media {

// The handler of the media tool of that name; null for any other name.
MediaHandler media_handler(std::string_view name);
// That tool's handler run on `args`; "Unknown media tool: {name}" for any other name.
Result<std::string> execute_media_tool(std::string_view name, const json& args, const OptText& workspace);

// The integers of a JSON array, each an icon size; one beyond 32 bits saturates, so it
// is never taken for a size in range.
std::vector<std::uint32_t> icon_size_list(const json& members);
// The pages to delete from a copy of a document so that only `keep` is left: every number
// of `pages` but `keep`, in their order.
std::vector<std::uint32_t> pages_except(const std::vector<std::uint32_t>& pages, std::uint32_t keep);

struct ColorBucket {
  std::uint8_t red = 0, green = 0, blue = 0;
  std::uint64_t samples = 0;
};
json palette_entries(const std::vector<ColorBucket>& buckets, std::uint64_t total);

// The name of the PDF writer used when qpdf is not installed (shown in pdf_compress's
// description and result).
inline constexpr const char* kPdfWriter = "libqpdf";

Result<std::string> pdf_inspect(const fs::path& in);
Result<std::string> pdf_merge(const Paths& ins, const fs::path& out, bool overwrite);
Result<std::string> pdf_split(const fs::path& in, const fs::path& dir, const OptText& pages, bool overwrite);
Result<std::string> pdf_rotate(const fs::path& in, const fs::path& out, std::int32_t rotation, bool overwrite);
Result<std::string> pdf_compress(const fs::path& in, const fs::path& out, bool overwrite);
Result<std::string> pdf_encrypt(const fs::path& in, const fs::path& out, const std::string& user, const OptText& owner,
                                bool overwrite);
Result<std::string> pdf_decrypt(const fs::path& in, const fs::path& out, const std::string& password, bool overwrite);

Result<std::string> media_convert(const fs::path& in, const fs::path& out, const OptText& format, bool overwrite);
Result<std::string> video_extract_frame(const fs::path& in, const fs::path& out, std::uint64_t ts, bool overwrite);
Result<std::string> video_to_gif(const fs::path& in, const fs::path& out, std::uint64_t start, std::uint64_t end,
                                 std::optional<std::uint32_t> width, std::optional<std::uint32_t> fps, bool overwrite);
Result<std::string> audio_extract(const fs::path& in, const fs::path& out, const OptText& format, bool overwrite);
Result<std::string> audio_clip(const fs::path& in, const fs::path& out, std::uint64_t start, std::uint64_t end,
                               bool overwrite);

Result<std::string> image_convert(const fs::path& in, const fs::path& out, const OptText& format,
                                  std::optional<std::uint32_t> max_width, bool overwrite);
Result<std::string> image_compress(const fs::path& in, const fs::path& out, std::optional<std::uint32_t> quality,
                                   std::optional<std::uint32_t> max_width, bool overwrite);
Result<std::string> image_icon(const fs::path& in, const fs::path& dir, std::optional<std::vector<std::uint32_t>> sizes,
                               bool overwrite);
Result<std::string> image_stitch(const Paths& ins, const fs::path& out, const std::string& direction, bool overwrite);
Result<std::string> color_extract(const fs::path& in, std::uint32_t count);
Result<std::string> text_stats(const fs::path& in);

Result<std::string> transcribe(const fs::path& in, const fs::path& out, const std::string& format,
                               const OptText& language, const OptText& model_path, bool overwrite,
                               const OptText& workspace);
std::string whisper_models(const OptText& workspace);
std::vector<fs::path> whisper_model_dirs(const OptText& workspace);

// The result object as the tools write it: compact, keys in byte order.
inline std::string result_text(json object) {
  object["ok"] = true;
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace varnel::media
