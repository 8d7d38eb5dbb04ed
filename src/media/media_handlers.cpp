#include <fmt/format.h>

#include "media/media_call.hpp"
#include "media/media_tools.hpp"
#include "media_handler_list.hpp"

namespace varnel::media {

Result<fs::path> MediaCall::input_at(const std::string& t) const {
  VR_TRY(p, resolve_media_path(t, workspace, false));
  return fs::path(p);
}

Result<fs::path> MediaCall::output_at(const std::string& t) const {
  VR_TRY(p, resolve_media_path(t, workspace, true));
  return fs::path(p);
}

Result<fs::path> MediaCall::input() const {
  VR_TRY(t, need<&MediaArgs::input_path>());
  return input_at(t);
}

Result<Paths> MediaCall::inputs() const {
  const json* list = a.input_paths;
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

template <auto Out = &MediaArgs::output_path>
Result<Io> input_output(const MediaCall& c) {
  VR_TRY(in_text, c.need<&MediaArgs::input_path>());
  VR_TRY(out_text, c.need<Out>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Io{std::move(in), std::move(out)};
}

Result<std::pair<Paths, fs::path>> inputs_output(const MediaCall& c) {
  VR_TRY(ins, c.inputs());
  VR_TRY(out_text, c.need<&MediaArgs::output_path>());
  VR_TRY(out, c.output_at(out_text));
  return std::pair{std::move(ins), std::move(out)};
}

std::int32_t rotation_arg(const MediaCall& c) {
  const json* v = c.a.rotation;
  if (v && v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v && v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  return 90;
}

std::uint32_t count_arg(const MediaCall& c) {
  const auto& n = c.a.count;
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
  return media::pdf_merge(io.first, io.second, c.a.overwrite);
}

Result<std::string> image_stitch(const MediaCall& c) {
  VR_TRY(io, inputs_output(c));
  return media::image_stitch(io.first, io.second, c.a.direction.value_or("vertical"), c.a.overwrite);
}

Result<std::string> pdf_split(const MediaCall& c) {
  VR_TRY(io, input_output<&MediaArgs::output_dir>(c));
  return media::pdf_split(io.first, io.second, c.a.pages, c.a.overwrite);
}

Result<std::string> pdf_rotate(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::pdf_rotate(io.first, io.second, rotation_arg(c), c.a.overwrite);
}

Result<std::string> pdf_compress(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::pdf_compress(io.first, io.second, c.a.overwrite);
}

Result<std::string> pdf_encrypt(const MediaCall& c) {
  VR_TRY(in_text, c.need<&MediaArgs::input_path>());
  VR_TRY(out_text, c.need<&MediaArgs::output_path>());
  VR_TRY(user, c.need<&MediaArgs::user_password>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::pdf_encrypt(in, out, user, c.a.owner_password, c.a.overwrite);
}

Result<std::string> pdf_decrypt(const MediaCall& c) {
  VR_TRY(in_text, c.need<&MediaArgs::input_path>());
  VR_TRY(out_text, c.need<&MediaArgs::output_path>());
  VR_TRY(password, c.need<&MediaArgs::password>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::pdf_decrypt(in, out, password, c.a.overwrite);
}

Result<std::string> media_convert(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::media_convert(io.first, io.second, c.a.format, c.a.overwrite);
}

Result<std::string> audio_extract(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::audio_extract(io.first, io.second, c.a.format, c.a.overwrite);
}

Result<std::string> video_extract_frame(const MediaCall& c) {
  VR_TRY(in_text, c.need<&MediaArgs::input_path>());
  VR_TRY(out_text, c.need<&MediaArgs::output_path>());
  VR_TRY(ts, c.need<&MediaArgs::timestamp_ms>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return media::video_extract_frame(in, out, ts, c.a.overwrite);
}

namespace {

// The clip tools' arguments: both paths and the span, read before the paths resolve.
struct Span {
  fs::path in, out;
  std::uint64_t start = 0, end = 0;
};

Result<Span> span_of(const MediaCall& c) {
  VR_TRY(in_text, c.need<&MediaArgs::input_path>());
  VR_TRY(out_text, c.need<&MediaArgs::output_path>());
  VR_TRY(start, c.need<&MediaArgs::start_ms>());
  VR_TRY(end, c.need<&MediaArgs::end_ms>());
  VR_TRY(in, c.input_at(in_text));
  VR_TRY(out, c.output_at(out_text));
  return Span{std::move(in), std::move(out), start, end};
}

}  // namespace

Result<std::string> video_to_gif(const MediaCall& c) {
  VR_TRY(s, span_of(c));
  return media::video_to_gif(s.in, s.out, s.start, s.end, saturated<std::uint32_t>(c.a.width),
                             saturated<std::uint32_t>(c.a.fps), c.a.overwrite);
}

Result<std::string> audio_clip(const MediaCall& c) {
  VR_TRY(s, span_of(c));
  return media::audio_clip(s.in, s.out, s.start, s.end, c.a.overwrite);
}

Result<std::string> image_convert(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  return media::image_convert(io.first, io.second, c.a.format, saturated<std::uint32_t>(c.a.max_width), c.a.overwrite);
}

Result<std::string> image_compress(const MediaCall& c) {
  VR_TRY(io, input_output(c));
  std::optional<std::uint32_t> q;
  if (auto quality = saturated<std::uint8_t>(c.a.quality)) q = *quality;
  return media::image_compress(io.first, io.second, q, saturated<std::uint32_t>(c.a.max_width), c.a.overwrite);
}

Result<std::string> image_icon(const MediaCall& c) {
  VR_TRY(io, input_output<&MediaArgs::output_dir>(c));
  std::optional<std::vector<std::uint32_t>> sizes;
  if (const json* s = c.a.sizes; s && s->is_array()) sizes = icon_size_list(*s);
  return media::image_icon(io.first, io.second, std::move(sizes), c.a.overwrite);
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
  return media::transcribe(io.first, io.second, c.a.format.value_or("txt"), c.a.language, c.a.model_path, c.a.overwrite,
                           c.workspace);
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
