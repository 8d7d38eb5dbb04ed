/*
 * Turns a tool name and its JSON arguments into a call of the matching media function. Small
 * readers pull typed values out of the JSON, treating a wrong type like an absent value; required
 * ones then fail with the key's name, while optional ones stay empty or take a default. Paths are
 * resolved against the workspace, with a flag telling reading from writing, before the tool
 * function runs. The first failure ends the call and is returned as it is.
 */
#include <fmt/format.h>

#include <limits>

#include "media/media_tools.hpp"

namespace varnel::media {

namespace {

// An explicit null counts as absent, and so does every key when `args` is not an object. The
// pointer leads into `args` and is valid only while that value lives unchanged.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

OptText text_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts whole numbers from 0 up, whether the JSON value is stored signed or unsigned. A negative
// number, a fraction such as 5.5 or a text like "5" gives none, just as a missing key does.
std::optional<std::uint64_t> whole_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A number too large for its field stays too large rather than wrapping to a small one.
template <class T>
std::optional<T> saturated(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  // For an 8-bit field, 300 becomes 255, where a bare cast would give 44.
  return static_cast<T>(std::min<std::uint64_t>(*v, std::numeric_limits<T>::max()));
}

Result<std::string> required_text(const json& args, std::string_view key) {
  if (auto t = text_arg(args, key)) return *t;
  return fail(fmt::format("Missing {}", key));
}

// 0 is a valid value here; a negative or non-whole number is reported as missing.
Result<std::uint64_t> required_whole(const json& args, std::string_view key) {
  if (auto n = whole_arg(args, key)) return *n;
  return fail(fmt::format("Missing {}", key));
}

// Holds references to the arguments and the workspace, so it must not outlive the call that made
// it.
struct Reader {
  const json& args;
  const OptText& ws;
  Result<fs::path> input(std::string_view key = "input_path") {
    VR_TRY(t, required_text(args, key));
    VR_TRY(p, resolve_media_path(t, ws, false));
    return fs::path(p);
  }
  Result<fs::path> output(const std::string& text) {
    VR_TRY(p, resolve_media_path(text, ws, true));
    return fs::path(p);
  }
  // One bad entry fails the whole list, and the order of the entries is kept. An empty array
  // passes and gives an empty list.
  Result<Paths> inputs() {
    const json* list = arg(args, "input_paths");
    if (!list || !list->is_array()) return fail("Missing input_paths array");
    Paths out;
    for (const auto& v : *list) {
      if (!v.is_string()) return fail("input_paths entries must be strings");
      VR_TRY(p, resolve_media_path(v.get<std::string>(), ws, false));
      out.emplace_back(p);
    }
    return out;
  }
};

// The tools whose arguments are the input, the output and the overwrite flag, plus their own.
using Io = std::pair<fs::path, fs::path>;

// Both texts are read before either path is resolved, so a missing argument is reported ahead of a
// path that cannot be used. `out_key` lets a tool that writes to a folder share this.
Result<Io> input_output(Reader& r, std::string_view out_key = "output_path") {
  VR_TRY(in_text, required_text(r.args, "input_path"));
  VR_TRY(out_text, required_text(r.args, out_key));
  VR_TRY(in, resolve_media_path(in_text, r.ws, false));
  VR_TRY(out, resolve_media_path(out_text, r.ws, true));
  return Io{fs::path(in), fs::path(out)};
}

// Negative turns are accepted, which is why whole_arg is not used. The value is cut to its low 32
// bits, so 4294967386 (2^32 + 90) reads as 90. A missing value, a fraction, a text or a number
// above the signed 64-bit range gives the default 90.
std::int32_t rotation_arg(const json& args) {
  const json* v = arg(args, "rotation");
  if (v && v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v && v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  return 90;
}

// Absent or unusable gives 5, 0 is raised to 1 and 40 is lowered to 16, so the result lies between
// 1 and 16.
std::uint32_t count_arg(const json& args) {
  auto n = whole_arg(args, "count");
  if (!n) return 5;
  if (*n == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 16));
}

}  // namespace

Result<std::string> execute_media_tool(std::string_view name, const json& args, const OptText& ws) {
  const json* ow = arg(args, "overwrite");
  // Only a JSON true allows overwriting; 1 or "true" counts as false.
  const bool overwrite = ow && ow->is_boolean() && ow->get<bool>();
  Reader r{args, ws};
  if (name == "pdf_inspect") {
    VR_TRY(in, r.input());
    return pdf_inspect(in);
  }
  // The inputs are resolved first here, so a bad input path is reported before a missing
  // `output_path`.
  if (name == "pdf_merge" || name == "image_stitch") {
    VR_TRY(ins, r.inputs());
    VR_TRY(out_text, required_text(args, "output_path"));
    VR_TRY(out, r.output(out_text));
    if (name == "pdf_merge") return pdf_merge(ins, out, overwrite);
    // A direction that is absent or not a text becomes "vertical"; other texts are passed on
    // unchecked.
    return image_stitch(ins, out, text_arg(args, "direction").value_or("vertical"), overwrite);
  }
  if (name == "pdf_split") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(dir_text, required_text(args, "output_dir"));
    // Absent pages stay empty instead of failing, which leaves that case to pdf_split.
    OptText pages = text_arg(args, "pages");
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(dir, resolve_media_path(dir_text, ws, true));
    return pdf_split(in, dir, pages, overwrite);
  }
  if (name == "pdf_rotate") {
    VR_TRY(io, input_output(r));
    return pdf_rotate(io.first, io.second, rotation_arg(args), overwrite);
  }
  if (name == "pdf_compress") {
    VR_TRY(io, input_output(r));
    return pdf_compress(io.first, io.second, overwrite);
  }
  if (name == "pdf_encrypt") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    // The user password is required and its absence is reported before any path is resolved; the
    // owner password may be absent.
    VR_TRY(user, required_text(args, "user_password"));
    OptText owner = text_arg(args, "owner_password");
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    return pdf_encrypt(in, out, user, owner, overwrite);
  }
  if (name == "pdf_decrypt") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    VR_TRY(password, required_text(args, "password"));
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    return pdf_decrypt(in, out, password, overwrite);
  }
  if (name == "media_convert" || name == "audio_extract") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    OptText format = text_arg(args, "format");
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    if (name == "media_convert") return media_convert(in, out, format, overwrite);
    return audio_extract(in, out, format, overwrite);
  }
  if (name == "video_extract_frame") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    // Required, but 0 is accepted, so the very first frame can be asked for.
    VR_TRY(ts, required_whole(args, "timestamp_ms"));
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    return video_extract_frame(in, out, ts, overwrite);
  }
  if (name == "video_to_gif" || name == "audio_clip") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    VR_TRY(start, required_whole(args, "start_ms"));
    VR_TRY(end, required_whole(args, "end_ms"));
    // Width and fps are read for both tools but reach only video_to_gif; neither can cause a
    // failure here.
    auto width = saturated<std::uint32_t>(whole_arg(args, "width"));
    auto fps = saturated<std::uint32_t>(whole_arg(args, "fps"));
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    if (name == "audio_clip") return audio_clip(in, out, start, end, overwrite);
    return video_to_gif(in, out, start, end, width, fps, overwrite);
  }
  if (name == "image_convert" || name == "image_compress") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    OptText format = text_arg(args, "format");
    // Capped at 255, not at 100, and passed to image_compress alone; image_convert is called
    // without it.
    auto quality = saturated<std::uint8_t>(whole_arg(args, "quality"));
    auto max_width = saturated<std::uint32_t>(whole_arg(args, "max_width"));
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    if (name == "image_convert") return image_convert(in, out, format, max_width, overwrite);
    std::optional<std::uint32_t> q;
    if (quality) q = *quality;
    return image_compress(in, out, q, max_width, overwrite);
  }
  if (name == "image_icon") {
    VR_TRY(io, input_output(r, "output_dir"));
    // No array leaves this unset, while an array without a usable size gives a set but empty list,
    // so image_icon can tell the two apart.
    std::optional<std::vector<std::uint32_t>> sizes;
    if (const json* s = arg(args, "sizes"); s && s->is_array()) sizes = icon_size_list(*s);
    return image_icon(io.first, io.second, std::move(sizes), overwrite);
  }
  if (name == "color_extract") {
    VR_TRY(in, r.input());
    return color_extract(in, count_arg(args));
  }
  if (name == "text_stats") {
    VR_TRY(in, r.input());
    return text_stats(in);
  }
  if (name == "whisper_models") return whisper_models(ws);
  if (name == "transcribe") {
    VR_TRY(in_text, required_text(args, "input_path"));
    VR_TRY(out_text, required_text(args, "output_path"));
    // Format falls back to "txt", while language and model stay empty when absent. The workspace
    // is passed on as well, beside the paths already resolved in it.
    std::string format = text_arg(args, "format").value_or("txt");
    OptText language = text_arg(args, "language");
    OptText model = text_arg(args, "model_path");
    VR_TRY(in, resolve_media_path(in_text, ws, false));
    VR_TRY(out, resolve_media_path(out_text, ws, true));
    return transcribe(in, out, format, language, model, overwrite, ws);
  }
  // Reached when no name above matched, as each branch returns.
  return fail(fmt::format("Unknown media tool: {}", name));
}

// Members that are not whole numbers from 0 up are dropped without an error, larger ones are
// capped at the 32-bit maximum, and order and duplicates are kept: [16, -1, "x", 5000000000] gives
// [16, 4294967295].
std::vector<std::uint32_t> icon_size_list(const json& members) {
  std::vector<std::uint32_t> out;
  for (const auto& v : members) {
    if (v.is_number_unsigned())
      out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), UINT32_MAX)));
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      out.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(v.get<std::int64_t>(), UINT32_MAX)));
  }
  return out;
}

}  // namespace varnel::media
