/*
 * Converts, cuts and samples audio and video by running ffmpeg, one function per operation. Each
 * opens its input first, checks the output path, finds the program, builds an argument list and
 * hands it to run_ffmpeg, which writes to a staged name and commits it on success. The answer is a
 * short text of the values actually used, such as the final path or a clamped width. A failed step
 * ends the operation with its error, except in audio_clip, where the first run may fail and a
 * second one follows.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/media_tools.hpp"

namespace varnel::media {

namespace {

// The checks come before ensure_parent_dir, so a refused output does not leave a new directory
// behind.
Status writable(const fs::path& in, const fs::path& out, bool overwrite) {
  VR_CHECK(ensure_output_not_input(out, {in}));
  VR_CHECK(check_overwrite(out, overwrite));
  return ensure_parent_dir(out);
}

Result<std::string> ffmpeg() {
  if (auto p = find_program("ffmpeg")) return *p;
  return fail(kFfmpegMissing);
}

// ffmpeg takes times in seconds: 1500 ms becomes "1.500", with three decimals so no millisecond is
// lost.
std::string seconds(std::uint64_t ms) { return fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0); }
// With "-nostdin" ffmpeg cannot ask about an existing file, so the answer is given up front: "-y"
// replaces it, "-n" makes ffmpeg stop.
std::string switch_of(bool overwrite) { return overwrite ? "-y" : "-n"; }

// Runs ffmpeg with the output as the last argument, through a staged name; ffmpeg reads
// the input from the descriptor judged for it.
Status run_ffmpeg(const std::string& program, std::vector<std::string> args, const fs::path& out,
                  const LinkedInput& in) {
  StagedOutput staged(out);
  // The path goes last because ffmpeg applies the options before an output name to that output;
  // callers must leave the output out of `args`.
  args.push_back(staged.path().string());
  VR_CHECK(run_media_program(program, args, {}, {in.handed()}));
  // Reached only after ffmpeg succeeded, so a failed or half-written result is not committed under
  // the final name.
  return staged.commit();
}

// The input, opened once; ffmpeg is handed it under its extension.
struct AvInput {
  platform::JudgedFile file;
  LinkedInput linked;
};

Result<AvInput> input_media(const fs::path& in) {
  VR_TRY(file, open_input(in, "Input not found: "));
  VR_TRY(linked, LinkedInput::make(file, in));
  return AvInput{std::move(file), std::move(linked)};
}

// Appends rather than replaces: "clip" with "mp3" becomes "clip.mp3", while "clip.wav" stays as it
// is whatever the format.
fs::path with_format(const fs::path& out, const std::string& format) {
  if (has_extension(out)) return out;
  fs::path p = out;
  p += "." + format;
  return p;
}

}  // namespace

Result<std::string> media_convert(const fs::path& in, const fs::path& out, const OptText& format, bool overwrite) {
  VR_TRY(input, input_media(in));
  VR_CHECK(writable(in, out, overwrite));
  VR_TRY(program, ffmpeg());
  std::string f;
  // The format is brought to one spelling, so " .MP3" selects the same branch as "mp3". What is
  // empty after that counts as not given, and the output's extension decides.
  if (format) f = ascii_lower(strip_leading_dots(utf8::trim(*format)));
  if (f.empty()) {
    auto e = extension_text(out);
    if (!e) return fail("Provide format or an output path with an extension.");
    f = ascii_lower(*e);
  }
  const fs::path final_out = with_format(out, f);
  // Checked a second time because with_format may have added an extension: writable looked at
  // "clip", but the file to be written is "clip.mp3".
  VR_CHECK(check_overwrite(final_out, overwrite));
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-i", input.linked.name(), switch_of(overwrite)};
  // The format picks the codecs, not the output's extension. One that is not listed adds no codec
  // options and leaves the choice to ffmpeg.
  if (f == "flac")
    args.insert(args.end(), {"-codec:a", "flac"});
  else if (f == "mp3")
    args.insert(args.end(), {"-codec:a", "libmp3lame", "-q:a", "2"});
  else if (f == "wav")
    args.insert(args.end(), {"-codec:a", "pcm_s16le"});
  else if (f == "aac" || f == "m4a")
    args.insert(args.end(), {"-codec:a", "aac", "-b:a", "192k"});
  else if (f == "ogg")
    args.insert(args.end(), {"-codec:a", "libvorbis"});
  else if (f == "mp4" || f == "mov" || f == "mkv" || f == "webm")
    args.insert(args.end(), {"-codec:v", "libx264", "-preset", "fast", "-crf", "23", "-codec:a", "aac"});
  else if (f == "gif")
    return fail("For GIF clips use video_to_gif (requires start_ms/end_ms).");
  VR_CHECK(run_ffmpeg(program, std::move(args), final_out, input.linked));
  return result_text({{"format", f}, {"output", path_text(final_out)}});
}

Result<std::string> video_extract_frame(const fs::path& in, const fs::path& out, std::uint64_t ts, bool overwrite) {
  VR_TRY(input, input_media(in));
  VR_CHECK(writable(in, out, overwrite));
  VR_TRY(program, ffmpeg());
  VR_CHECK(require_extension(out, {"png", "jpg", "jpeg"}, "output"));
  VR_CHECK(run_ffmpeg(program,
                      {"-hide_banner", "-nostdin", "-ss", seconds(ts), "-i", input.linked.name(), switch_of(overwrite),
                       "-frames:v", "1", "-q:v", "2"},
                      out, input.linked));
  return result_text({{"output", path_text(out)}, {"timestamp_ms", ts}});
}

Result<std::string> video_to_gif(const fs::path& in, const fs::path& out, std::uint64_t start, std::uint64_t end,
                                 std::optional<std::uint32_t> width, std::optional<std::uint32_t> fps, bool overwrite) {
  VR_TRY(input, input_media(in));
  // Must come before the subtraction below: the times are unsigned, and an end before the start
  // would wrap to a huge length. Exactly 30000 ms is still accepted.
  if (end <= start) return fail("end_ms must be greater than start_ms.");
  if (end - start > 30000) return fail("GIF segment must be 30 seconds or shorter.");
  VR_CHECK(writable(in, out, overwrite));
  VR_CHECK(require_extension(out, {"gif"}, "output"));
  VR_TRY(program, find_ffmpeg());
  // Values out of range are pulled in, not refused: a width of 100 becomes 160 and 60 fps becomes
  // 20. The result text reports these adjusted values.
  const std::uint32_t w = width ? std::clamp<std::uint32_t>(*width, 160, 1920) : 640;
  const std::uint32_t r = fps ? std::clamp<std::uint32_t>(*fps, 1, 20) : 12;
  // The frames are split in two because one copy is used up in building the palette and the other
  // is then drawn with it. The height of -1 keeps the aspect ratio.
  std::string filter =
      fmt::format("fps={},scale={}:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", r, w);
  VR_CHECK(run_ffmpeg(program,
                      {"-hide_banner", "-nostdin", "-ss", seconds(start), "-t", seconds(end - start), "-i",
                       input.linked.name(), switch_of(overwrite), "-vf", filter, "-loop", "0"},
                      out, input.linked));
  return result_text({{"end_ms", end}, {"fps", r}, {"output", path_text(out)}, {"start_ms", start}, {"width", w}});
}

// Without a format the output's extension decides, and without either it is mp3, so "song" becomes
// "song.mp3". A format of "." is given but empty after stripping; it keeps the name and takes the
// mp3 codec.
Result<std::string> audio_extract(const fs::path& in, const fs::path& out, const OptText& format, bool overwrite) {
  VR_TRY(input, input_media(in));
  VR_CHECK(writable(in, out, overwrite));
  VR_TRY(program, ffmpeg());
  std::string f;
  if (format)
    f = ascii_lower(strip_leading_dots(*format));
  else if (auto e = extension_text(out))
    f = ascii_lower(*e);
  else
    f = "mp3";
  // An empty format adds no extension: the name stays as given.
  const fs::path final_out = f.empty() ? out : with_format(out, f);
  VR_CHECK(check_overwrite(final_out, overwrite));
  std::string codec = f == "wav"                   ? "pcm_s16le"
                      : f == "flac"                ? "flac"
                      : (f == "aac" || f == "m4a") ? "aac"
                                                   : "libmp3lame";
  VR_CHECK(run_ffmpeg(
      program, {"-hide_banner", "-nostdin", "-i", input.linked.name(), switch_of(overwrite), "-vn", "-codec:a", codec},
      final_out, input.linked));
  return result_text({{"format", f}, {"output", path_text(final_out)}});
}

Result<std::string> audio_clip(const fs::path& in, const fs::path& out, std::uint64_t start, std::uint64_t end,
                               bool overwrite) {
  VR_TRY(input, input_media(in));
  if (end <= start) return fail("end_ms must be greater than start_ms.");
  VR_CHECK(writable(in, out, overwrite));
  VR_TRY(program, ffmpeg());
  std::vector<std::string> args = {
      "-hide_banner",      "-nostdin",          "-ss", seconds(start), "-t", seconds(end - start), "-i",
      input.linked.name(), switch_of(overwrite)};
  // The first try copies the encoded stream, which is quick and loses no quality. If that fails,
  // the same arguments without a codec make ffmpeg encode anew, and an error of this second run is
  // the one returned. The copy is taken before `args` is moved.
  auto copy = args;
  copy.insert(copy.end(), {"-codec", "copy"});
  if (!run_ffmpeg(program, std::move(copy), out, input.linked))
    VR_CHECK(run_ffmpeg(program, std::move(args), out, input.linked));
  return result_text({{"end_ms", end}, {"output", path_text(out)}, {"start_ms", start}});
}

}  // namespace varnel::media
