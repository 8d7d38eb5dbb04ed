#include <fmt/format.h>

#include "media/media_call.hpp"
#include "media/media_tools.hpp"
#include "media_handler_list.hpp"

namespace varnel::media {

const json* MediaCall::arg(std::string_view key) const {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

OptText MediaCall::text(std::string_view key) const {
  const json* v = arg(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> MediaCall::whole(std::string_view key) const {
  const json* v = arg(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool MediaCall::overwrite() const {
  const json* ow = arg("overwrite");
  return ow && ow->is_boolean() && ow->get<bool>();
}

Result<std::string> MediaCall::required_text(std::string_view key) const {
  if (auto t = text(key)) return *t;
  return fail(fmt::format("Missing {}", key));
}

Result<std::uint64_t> MediaCall::required_whole(std::string_view key) const {
  if (auto n = whole(key)) return *n;
  return fail(fmt::format("Missing {}", key));
}

Result<fs::path> MediaCall::input_at(const std::string& t) const {
  VR_TRY(p, resolve_media_path(t, workspace, false));
  return fs::path(p);
}

Result<fs::path> MediaCall::output_at(const std::string& t) const {
  VR_TRY(p, resolve_media_path(t, workspace, true));
  return fs::path(p);
}

Result<fs::path> MediaCall::input(std::string_view key) const {
  VR_TRY(t, required_text(key));
  return input_at(t);
}

Result<Paths> MediaCall::inputs() const {
  const json* list = arg("input_paths");
  if (!list || !list->is_array()) return fail("Missing input_paths array");
  Paths out;
  for (const auto& v : *list) {
    if (!v.is_string()) return fail("input_paths entries must be strings");
    VR_TRY(p, input_at(v.get<std::string>()));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Both path texts are read before either is resolved, so a missing one is named first.
using Io = std::pair<fs::path, fs::path>;

Result<Io> input_output(const MediaCall& c, std::string_view out_key = "output_path") {
  VR_TRY(in_text, c.required_text("input_path"));
  VR_TRY(out_text, c.required_text(out_key));
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Io{std::move(in), std::move(out)};
}

Result<std::pair<Paths, fs::path>> inputs_output(const MediaCall& c) {
  VR_TRY(ins, c.inputs());
  VR_TRY(out_text, c.required_text("output_path"));
  VR_TRY(out, c.output_at(out_text));
  return std::pair{std::move(ins), std::move(out)};
}

std::int32_t rotation_arg(const MediaCall& c) {
  const json* v = c.arg("rotation");
  if (v && v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v && v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  return 90;
}

std::uint32_t count_arg(const MediaCall& c) {
  auto n = c.whole("count");
  if (!n) return 5;
  if (*n == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 16));
}

}  // namespace

namespace handlers {

Result<std::string> pdf_inspect(const MediaCall& c) {
  VR_TRY(in, c.input());
  return media::pdf_inspect(in);
}

Result<std::string> pdf_merge(const MediaCall& c) {
  VR_TRY(io, inputs_output(c));
  return media::pdf_merge(io.first, io.second, c.overwrite());
}

Result<std::string> image_stitch(const MediaCall& c) {
  VR_TRY(io, inputs_output(c));
  return media::image_stitch(io.first, io.second, c.text("direction").value_or("vertical"), c.overwrite());
}

Result<std::string> pdf_split(const MediaCall& c) {
  VR_TRY(io, input_output(c, "output_dir"));
  return media::pdf_split(io.first, io.second, c.text("pages"), c.overwrite());
}

Result<std::string> pdf_rotate(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::pdf_rotate(io.first, io.second, rotation_arg(c), c.overwrite());
}

Result<std::string> pdf_compress(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::pdf_compress(io.first, io.second, c.overwrite());
}

Result<std::string> pdf_encrypt(const MediaCall& c) {
  VR_TRY(in_text, c.required_text("input_path"));
  VR_TRY(out_text, c.required_text("output_path"));
  VR_TRY(user, c.required_text("user_password"));
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::pdf_encrypt(in, out, user, c.text("owner_password"), c.overwrite());
}

Result<std::string> pdf_decrypt(const MediaCall& c) {
  VR_TRY(in_text, c.required_text("input_path"));
  VR_TRY(out_text, c.required_text("output_path"));
  VR_TRY(password, c.required_text("password"));
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::pdf_decrypt(in, out, password, c.overwrite());
}

Result<std::string> media_convert(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::media_convert(io.first, io.second, c.text("format"), c.overwrite());
}

Result<std::string> audio_extract(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::audio_extract(io.first, io.second, c.text("format"), c.overwrite());
}

Result<std::string> video_extract_frame(const MediaCall& c) {
  VR_TRY(in_text, c.required_text("input_path"));
  VR_TRY(out_text, c.required_text("output_path"));
  VR_TRY(ts, c.required_whole("timestamp_ms"));
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::video_extract_frame(in, out, ts, c.overwrite());
}

namespace {

// The clip tools' arguments: both paths and the span, read before the paths resolve.
struct Span {
  fs::path in, out;
  std::uint64_t start = 0, end = 0;
};

Result<Span> span_of(const MediaCall& c) {
  VR_TRY(in_text, c.required_text("input_path"));
  VR_TRY(out_text, c.required_text("output_path"));
  VR_TRY(start, c.required_whole("start_ms"));
  VR_TRY(end, c.required_whole("end_ms"));
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Span{std::move(in), std::move(out), start, end};
}

}  // namespace

Result<std::string> video_to_gif(const MediaCall& c) {
  VR_TRY(s, span_of(c));
  return media::video_to_gif(s.in, s.out, s.start, s.end, saturated<std::uint32_t>(c.whole("width")),
                             saturated<std::uint32_t>(c.whole("fps")), c.overwrite());
}

Result<std::string> audio_clip(const MediaCall& c) {
  VR_TRY(s, span_of(c));
  return media::audio_clip(s.in, s.out, s.start, s.end, c.overwrite());
}

Result<std::string> image_convert(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::image_convert(io.first, io.second, c.text("format"), saturated<std::uint32_t>(c.whole("max_width")),
                              c.overwrite());
}

Result<std::string> image_compress(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  std::optional<std::uint32_t> q;
  if (auto quality = saturated<std::uint8_t>(c.whole("quality"))) q = *quality;
  return media::image_compress(io.first, io.second, q, saturated<std::uint32_t>(c.whole("max_width")), c.overwrite());
}

Result<std::string> image_icon(const MediaCall& c) {
  VR_TRY(io, input_output(c, "output_dir"));
  std::optional<std::vector<std::uint32_t>> sizes;
  if (const json* s = c.arg("sizes"); s && s->is_array()) sizes = icon_size_list(*s);
  return media::image_icon(io.first, io.second, std::move(sizes), c.overwrite());
}

Result<std::string> color_extract(const MediaCall& c) {
  VR_TRY(in, c.input());
  return media::color_extract(in, count_arg(c));
}

Result<std::string> text_stats(const MediaCall& c) {
  VR_TRY(in, c.input());
  return media::text_stats(in);
}

Result<std::string> whisper_models(const MediaCall& c) { return media::whisper_models(c.workspace); }

Result<std::string> transcribe(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::transcribe(io.first, io.second, c.text("format").value_or("txt"), c.text("language"),
                           c.text("model_path"), c.overwrite(), c.workspace);
}

}  // namespace handlers

MediaHandler media_handler(std::string_view name) {
  for (const auto& [n, h] : generated::kHandlers)
    if (n == name) return h;
  return nullptr;
}

Result<std::string> execute_media_tool(std::string_view name, const json& args, const OptText& ws) {
  if (MediaHandler h = media_handler(name)) return h(MediaCall{args, ws});
  return fail(fmt::format("Unknown media tool: {}", name));
}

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
