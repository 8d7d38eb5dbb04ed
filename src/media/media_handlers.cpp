/*
 * Turns JSON tool calls into calls of the typed media functions. A name is looked up in the
 * generated handler list; the handler usually reads its arguments into a record through MediaCall,
 * resolves the paths against the workspace, narrows the numbers and calls the function of its own
 * name in the media namespace. The first failure ends the handler and is returned as its Result.
 * Apart from the tools that take a list of inputs, required arguments are read before a path is
 * resolved, so a missing argument is reported ahead of a bad path.
 */
#include <fmt/format.h>

#include "media/media_call.hpp"
#include "media/media_tools.hpp"
#include "media_handler_list.hpp"

namespace varnel::media {

// The one place a media path's text is judged: by the media rule (resolve_media_path),
// which ends in the file tools' judgement of the path as it is used.
Result<fs::path> MediaPlace::input_at(const ToolPath& path) const {
  // The false marks an input: the workspace test is skipped, so an absolute path elsewhere is left
  // to the read judgement inside resolve_media_path.
  VR_TRY(p, path.judged_by([&](std::string_view t) { return resolve_media_path(t, workspace, false); }));
  return fs::path(p);
}

Result<fs::path> MediaPlace::output_at(const ToolPath& path) const {
  // The true turns on the workspace test: with a workspace set, an output that resolves outside it
  // is refused.
  VR_TRY(p, path.judged_by([&](std::string_view t) { return resolve_media_path(t, workspace, true); }));
  return fs::path(p);
}

Result<Paths> MediaPlace::inputs_at(const json* list, std::string_view key) const {
  // A null list, meaning the key was absent, and a value of another type give the same error. An
  // empty array passes and yields no paths, so a minimum count is not enforced here.
  if (!list || !list->is_array()) return fail(fmt::format("Missing {} array", key));
  Paths out;
  for (const auto& v : *list) {
    // The result keeps the list's order and its duplicates. The first entry that is not a string
    // or does not resolve fails the whole call, and the paths before it are dropped.
    auto path = ToolPath::from_arg(v);
    if (!path) return fail(fmt::format("{} entries must be strings", key));
    VR_TRY(p, input_at(*path));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Each tool's arguments, under their keys.
struct PdfInspectArgs {
  OptPath input_path;
};
VARNEL_RECORD(PdfInspectArgs, field("input_path", &T::input_path))

struct PdfMergeArgs {
  // Kept as raw JSON so that inputs_at can check the type and word the error itself. It stays null
  // when the key is absent.
  const json* input_paths = nullptr;
  OptPath output_path;
  bool overwrite = false;
};
VARNEL_RECORD(PdfMergeArgs, field("input_paths", &T::input_paths), field("output_path", &T::output_path),
              field("overwrite", &T::overwrite))

struct ImageStitchArgs {
  const json* input_paths = nullptr;
  OptPath output_path;
  OptText direction;
  bool overwrite = false;
};
VARNEL_RECORD(ImageStitchArgs, field("input_paths", &T::input_paths), field("output_path", &T::output_path),
              field("direction", &T::direction), field("overwrite", &T::overwrite))

struct PdfSplitArgs {
  OptPath input_path, output_dir;
  OptText pages;
  bool overwrite = false;
};
VARNEL_RECORD(PdfSplitArgs, field("input_path", &T::input_path), field("output_dir", &T::output_dir),
              field("pages", &T::pages), field("overwrite", &T::overwrite))

struct PdfRotateArgs {
  OptPath input_path, output_path;
  const json* rotation = nullptr;  // signed, read as the tool reads it
  bool overwrite = false;
};
VARNEL_RECORD(PdfRotateArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("rotation", &T::rotation), field("overwrite", &T::overwrite))

struct PdfCompressArgs {
  OptPath input_path, output_path;
  bool overwrite = false;
};
VARNEL_RECORD(PdfCompressArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("overwrite", &T::overwrite))

struct PdfEncryptArgs {
  OptPath input_path, output_path;
  OptText user_password, owner_password;
  bool overwrite = false;
};
VARNEL_RECORD(PdfEncryptArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("user_password", &T::user_password), field("owner_password", &T::owner_password),
              field("overwrite", &T::overwrite))

struct PdfDecryptArgs {
  OptPath input_path, output_path;
  OptText password;
  bool overwrite = false;
};
VARNEL_RECORD(PdfDecryptArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("password", &T::password), field("overwrite", &T::overwrite))

struct MediaConvertArgs {
  OptPath input_path, output_path;
  OptText format;
  bool overwrite = false;
};
VARNEL_RECORD(MediaConvertArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("format", &T::format), field("overwrite", &T::overwrite))

struct AudioExtractArgs {
  OptPath input_path, output_path;
  OptText format;
  bool overwrite = false;
};
VARNEL_RECORD(AudioExtractArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("format", &T::format), field("overwrite", &T::overwrite))

struct VideoFrameArgs {
  OptPath input_path, output_path;
  std::optional<std::uint64_t> timestamp_ms;
  bool overwrite = false;
};
VARNEL_RECORD(VideoFrameArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("timestamp_ms", &T::timestamp_ms), field("overwrite", &T::overwrite))

struct VideoGifArgs {
  OptPath input_path, output_path;
  // Read as 64-bit numbers and handled differently later: span_of requires start_ms and end_ms,
  // while width and fps may be absent and are narrowed to 32 bits at the call.
  std::optional<std::uint64_t> start_ms, end_ms, width, fps;
  bool overwrite = false;
};
VARNEL_RECORD(VideoGifArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("start_ms", &T::start_ms), field("end_ms", &T::end_ms), field("width", &T::width),
              field("fps", &T::fps), field("overwrite", &T::overwrite))

struct AudioClipArgs {
  OptPath input_path, output_path;
  std::optional<std::uint64_t> start_ms, end_ms;
  bool overwrite = false;
};
VARNEL_RECORD(AudioClipArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("start_ms", &T::start_ms), field("end_ms", &T::end_ms), field("overwrite", &T::overwrite))

struct ImageConvertArgs {
  OptPath input_path, output_path;
  OptText format;
  std::optional<std::uint64_t> max_width;
  bool overwrite = false;
};
VARNEL_RECORD(ImageConvertArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("format", &T::format), field("max_width", &T::max_width), field("overwrite", &T::overwrite))

struct ImageCompressArgs {
  OptPath input_path, output_path;
  std::optional<std::uint64_t> quality, max_width;
  bool overwrite = false;
};
VARNEL_RECORD(ImageCompressArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("quality", &T::quality), field("max_width", &T::max_width), field("overwrite", &T::overwrite))

struct ImageIconArgs {
  OptPath input_path, output_dir;
  // Raw JSON, because a wrong type here does not fail the call: image_icon treats it as absent,
  // and icon_size_list drops single entries it cannot use.
  const json* sizes = nullptr;
  bool overwrite = false;
};
VARNEL_RECORD(ImageIconArgs, field("input_path", &T::input_path), field("output_dir", &T::output_dir),
              field("sizes", &T::sizes), field("overwrite", &T::overwrite))

struct ColorExtractArgs {
  OptPath input_path;
  std::optional<std::uint64_t> count;
};
VARNEL_RECORD(ColorExtractArgs, field("input_path", &T::input_path), field("count", &T::count))

struct TextStatsArgs {
  OptPath input_path;
};
VARNEL_RECORD(TextStatsArgs, field("input_path", &T::input_path))

struct TranscribeArgs {
  OptPath input_path, output_path;
  OptText format, language, model_path;  // a model's name or its file, judged where it is used
  bool overwrite = false;
};
VARNEL_RECORD(TranscribeArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("format", &T::format), field("language", &T::language), field("model_path", &T::model_path),
              field("overwrite", &T::overwrite))

// Both path texts are read before either is resolved, so a missing one is named first.
using Io = std::pair<fs::path, fs::path>;

// Out names the record member that holds the destination, so tools that write into output_dir
// share these steps with tools that write to output_path.
template <auto Out, class A>
Result<Io> input_output(const MediaCall<A>& c) {
  VR_TRY(in_text, c.template need<&A::input_path>());
  VR_TRY(out_text, c.template need<Out>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Io{std::move(in), std::move(out)};
}

// The common case. It only compiles for records that have an output_path member; the others must
// name theirs.
template <class A>
Result<Io> input_output(const MediaCall<A>& c) {
  return input_output<&A::output_path>(c);
}

// Unlike input_output, this resolves the inputs before it reads output_path. With a bad input and
// no output path, the input's error is the one returned.
template <class A>
Result<std::pair<Paths, fs::path>> inputs_output(const MediaCall<A>& c) {
  VR_TRY(ins, c.inputs());
  VR_TRY(out_text, c.template need<&A::output_path>());
  VR_TRY(out, c.output_at(out_text));
  return std::pair{std::move(ins), std::move(out)};
}

// Keeps the low 32 bits of an integer: -90 stays -90, and 4294967386, which is 2^32 + 90, becomes
// 90. An absent value, a fraction such as 90.0, a string or an unsigned number above the int64
// maximum gives 90. Whether the angle suits a page is not tested here.
std::int32_t rotation_arg(const json* v) {
  // is_number_integer is also true for unsigned values in nlohmann json, so the second test keeps
  // this branch to numbers stored as signed. The cast goes through uint32_t, where wrapping is
  // well defined.
  if (v && v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v && v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  return 90;
}

// Yields 1 to 16, with 5 for an absent count: 0 gives 1, 8 gives 8 and 40 gives 16. The minimum is
// taken in 64 bits before the cast; casting first would turn 2^32 into 0.
std::uint32_t count_arg(const std::optional<std::uint64_t>& n) {
  if (!n) return 5;
  if (*n == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 16));
}

// The clip tools' arguments: both paths and the span, read before the paths resolve.
struct Span {
  fs::path in, out;
  std::uint64_t start = 0, end = 0;
};

// Missing arguments are reported in the order input, output, start, end. The two times pass
// through as given: whether start lies before end is not tested here.
template <class A>
Result<Span> span_of(const MediaCall<A>& c) {
  VR_TRY(in_text, c.template need<&A::input_path>());
  VR_TRY(out_text, c.template need<&A::output_path>());
  VR_TRY(start, c.template need<&A::start_ms>());
  VR_TRY(end, c.template need<&A::end_ms>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Span{std::move(in), std::move(out), start, end};
}

}  // namespace

namespace handlers {

Result<std::string> pdf_inspect(const json& args, const OptText& ws) {
  const MediaCall<PdfInspectArgs> c{args, ws};
  VR_TRY(in, c.input());
  return media::pdf_inspect(in);
}

Result<std::string> pdf_merge(const json& args, const OptText& ws) {
  const MediaCall<PdfMergeArgs> c{args, ws};
  VR_TRY(io, inputs_output(c));
  return media::pdf_merge(io.first, io.second, c.a.overwrite);
}

Result<std::string> image_stitch(const json& args, const OptText& ws) {
  const MediaCall<ImageStitchArgs> c{args, ws};
  VR_TRY(io, inputs_output(c));
  // An absent direction means vertical. Another text is passed on unchecked, for image_stitch to
  // judge.
  return media::image_stitch(io.first, io.second, c.a.direction.value_or("vertical"), c.a.overwrite);
}

Result<std::string> pdf_split(const json& args, const OptText& ws) {
  const MediaCall<PdfSplitArgs> c{args, ws};
  // The destination must be named, since this record has output_dir and no output_path for the
  // default overload to find.
  VR_TRY(io, input_output<&PdfSplitArgs::output_dir>(c));
  return media::pdf_split(io.first, io.second, c.a.pages, c.a.overwrite);
}

Result<std::string> pdf_rotate(const json& args, const OptText& ws) {
  const MediaCall<PdfRotateArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  return media::pdf_rotate(io.first, io.second, rotation_arg(c.a.rotation), c.a.overwrite);
}

Result<std::string> pdf_compress(const json& args, const OptText& ws) {
  const MediaCall<PdfCompressArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  return media::pdf_compress(io.first, io.second, c.a.overwrite);
}

// The steps of input_output are written out here so that the password is read between the path
// texts and their resolving. A call with no user_password and a bad path hears about the password
// first.
Result<std::string> pdf_encrypt(const json& args, const OptText& ws) {
  const MediaCall<PdfEncryptArgs> c{args, ws};
  VR_TRY(in_text, c.need<&PdfEncryptArgs::input_path>());
  VR_TRY(out_text, c.need<&PdfEncryptArgs::output_path>());
  VR_TRY(user, c.need<&PdfEncryptArgs::user_password>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  // The owner password is passed on as an optional, so a call without one is not refused here.
  return media::pdf_encrypt(in, out, user, c.a.owner_password, c.a.overwrite);
}

// Reads in the same order as pdf_encrypt, with its single password required.
Result<std::string> pdf_decrypt(const json& args, const OptText& ws) {
  const MediaCall<PdfDecryptArgs> c{args, ws};
  VR_TRY(in_text, c.need<&PdfDecryptArgs::input_path>());
  VR_TRY(out_text, c.need<&PdfDecryptArgs::output_path>());
  VR_TRY(password, c.need<&PdfDecryptArgs::password>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::pdf_decrypt(in, out, password, c.a.overwrite);
}

Result<std::string> media_convert(const json& args, const OptText& ws) {
  const MediaCall<MediaConvertArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  return media::media_convert(io.first, io.second, c.a.format, c.a.overwrite);
}

Result<std::string> audio_extract(const json& args, const OptText& ws) {
  const MediaCall<AudioExtractArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  return media::audio_extract(io.first, io.second, c.a.format, c.a.overwrite);
}

Result<std::string> video_extract_frame(const json& args, const OptText& ws) {
  const MediaCall<VideoFrameArgs> c{args, ws};
  VR_TRY(in_text, c.need<&VideoFrameArgs::input_path>());
  VR_TRY(out_text, c.need<&VideoFrameArgs::output_path>());
  // The timestamp is required: an absent one fails the call and does not mean the first frame.
  VR_TRY(ts, c.need<&VideoFrameArgs::timestamp_ms>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::video_extract_frame(in, out, ts, c.a.overwrite);
}

Result<std::string> video_to_gif(const json& args, const OptText& ws) {
  const MediaCall<VideoGifArgs> c{args, ws};
  // The span is unpacked in milliseconds, as 64-bit values; only width and fps are narrowed.
  VR_TRY(s, span_of(c));
  return media::video_to_gif(s.in, s.out, s.start, s.end, saturated<std::uint32_t>(c.a.width),
                             saturated<std::uint32_t>(c.a.fps), c.a.overwrite);
}

Result<std::string> audio_clip(const json& args, const OptText& ws) {
  // Shares span_of with video_to_gif, so both tools name missing arguments in the same order.
  const MediaCall<AudioClipArgs> c{args, ws};
  VR_TRY(s, span_of(c));
  return media::audio_clip(s.in, s.out, s.start, s.end, c.a.overwrite);
}

Result<std::string> image_convert(const json& args, const OptText& ws) {
  const MediaCall<ImageConvertArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  return media::image_convert(io.first, io.second, c.a.format, saturated<std::uint32_t>(c.a.max_width), c.a.overwrite);
}

Result<std::string> image_compress(const json& args, const OptText& ws) {
  const MediaCall<ImageCompressArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  // Quality is narrowed to eight bits first and then widened into the 32-bit optional that
  // image_compress takes. Without a quality, q stays empty and the default is left to that
  // function.
  std::optional<std::uint32_t> q;
  if (auto quality = saturated<std::uint8_t>(c.a.quality)) q = *quality;
  return media::image_compress(io.first, io.second, q, saturated<std::uint32_t>(c.a.max_width), c.a.overwrite);
}

Result<std::string> image_icon(const json& args, const OptText& ws) {
  const MediaCall<ImageIconArgs> c{args, ws};
  VR_TRY(io, input_output<&ImageIconArgs::output_dir>(c));
  std::optional<std::vector<std::uint32_t>> sizes;
  // A value that is not an array counts as no sizes at all. An array is passed on even when it is
  // empty, so [] reaches image_icon as an empty list and not as an absent one.
  if (const json* s = c.a.sizes; s && s->is_array()) sizes = icon_size_list(*s);
  return media::image_icon(io.first, io.second, std::move(sizes), c.a.overwrite);
}

Result<std::string> color_extract(const json& args, const OptText& ws) {
  const MediaCall<ColorExtractArgs> c{args, ws};
  VR_TRY(in, c.input());
  return media::color_extract(in, count_arg(c.a.count));
}

Result<std::string> text_stats(const json& args, const OptText& ws) {
  const MediaCall<TextStatsArgs> c{args, ws};
  VR_TRY(in, c.input());
  return media::text_stats(in);
}

// The call's arguments are ignored; only the workspace is passed on.
Result<std::string> whisper_models(const json&, const OptText& ws) { return media::whisper_models(ws); }

Result<std::string> transcribe(const json& args, const OptText& ws) {
  const MediaCall<TranscribeArgs> c{args, ws};
  VR_TRY(io, input_output(c));
  // model_path goes on as plain text, unlike the two paths resolved above. The workspace goes with
  // it because the text has not been resolved against it yet. An absent format means txt.
  return media::transcribe(io.first, io.second, c.a.format.value_or("txt"), c.a.language, c.a.model_path, c.a.overwrite,
                           c.workspace);
}

}  // namespace handlers

// Searches the list from the front for an exact match, letter case included. Null means an unknown
// name, which add_media_entries treats as a programming error and execute_media_tool as a failed
// call.
MediaHandler media_handler(std::string_view name) {
  for (const auto& [n, h] : generated::kHandlers)
    if (n == name) return h;
  return nullptr;
}

// Runs a tool by name without a tool table. The Result comes back as the tool gave it, so a
// cancelled call is not mapped to a cancelled outcome as it is in a table entry's handler.
Result<std::string> execute_media_tool(std::string_view name, const json& args, const OptText& ws) {
  if (MediaHandler h = media_handler(name)) return h(args, ws);
  return fail(fmt::format("Unknown media tool: {}", name));
}

// Expects an array. Negative, fractional and non-number entries are dropped without an error, and
// large ones are capped: [16, -1, "32", 5000000000] gives 16 and 4294967295. Order, zeros and
// duplicates are kept.
std::vector<std::uint32_t> icon_size_list(const json& members) {
  std::vector<std::uint32_t> out;
  for (const auto& v : members) {
    // The unsigned test must come first. A value above the int64 maximum also counts as an
    // integer, and read as int64 it would turn negative and be dropped instead of capped.
    if (v.is_number_unsigned())
      out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), UINT32_MAX)));
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      out.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(v.get<std::int64_t>(), UINT32_MAX)));
  }
  return out;
}

}  // namespace varnel::media
