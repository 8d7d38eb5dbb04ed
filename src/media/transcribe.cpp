/*
 * Turns an audio or video file into a transcript with a locally installed whisper program, and
 * lists the programs and models it can find. transcribe() has ffmpeg convert the input to a WAV
 * file in a private run folder, runs the engine there, reads a short preview and then moves the
 * transcript to the requested path. The two kinds of engine take different arguments and name
 * their output differently, so the kind chosen by find_engine decides the branch. The run folder
 * must live until the move is done; its destructor clears away what is left.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/media_tools.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/temp_dir.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::media {

namespace {

struct Engine {
  std::string path;
  std::string kind;
};

// The first program found wins, so whisper.cpp is preferred over the Python one. The kind also
// decides how transcribe() builds the command line.
std::optional<Engine> find_engine() {
  if (auto p = find_program("whisper-cli")) return Engine{*p, "whisper.cpp"};
  if (auto p = find_program("whisper-cpp")) return Engine{*p, "whisper.cpp"};
  if (auto p = find_program("whisper")) return Engine{*p, "openai-whisper"};
  return std::nullopt;
}

Status move_file_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (from.lexically_normal() == to.lexically_normal()) return {};
  fs::rename(from, to, ec);
  if (!ec) return {};
  // A rename fails when the temporary folder and the output are on different file systems, so the
  // file is copied instead. Overwriting is allowed here because the caller has already checked the
  // output.
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("Failed to place file at {}: {}", path_text(to), platform::os_error(ec)));
  // The result is ignored: the output is in place, and a leftover source goes with the run folder.
  fs::remove(from, ec);
  return {};
}

// Used for whisper.cpp, which needs a model file. A given path must exist and never falls back to
// the search. Otherwise the first folder holding a candidate decides, and later ones are not
// looked at.
Result<fs::path> resolve_whisper_model(const OptText& model_path, const OptText& ws) {
  if (model_path) {
    VR_TRY(p, resolve_media_path(*model_path, ws, false));
    if (names_regular_file(p)) return fs::path(p);
    return fail(fmt::format("model_path not found: {}", p));
  }
  for (const auto& dir : whisper_model_dirs(ws)) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto ext = lower_extension(it->path());
      if (names_regular_file(it->path()) && (ext == "bin" || ext == "ggml" || ext == "gguf"))
        found.push_back(it->path());
    }
    if (!found.empty()) {
      // Directory order is unspecified, so sorting makes the choice repeatable: of ggml-small.bin
      // and ggml-base.bin it takes ggml-base.bin.
      std::sort(found.begin(), found.end());
      return found.front();
    }
  }
  return fail(
      "whisper.cpp requires model_path (ggml/bin). Place a model under ~/.cache/whisper or pass model_path. Use "
      "whisper_models to list.");
}

// The run's own folder: the engine writes there under the intermediate's name, so no
// file of the user's beside the output is written over or taken for this run's.
class RunFolder {
 public:
  static Result<RunFolder> make() {
    VR_TRY(dir, platform::make_private_temp_dir("whisper"));
    return RunFolder(dir);
  }
  // Clearing the source's path stops its destructor from deleting the folder that now belongs to
  // this object.
  RunFolder(RunFolder&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  ~RunFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  explicit RunFolder(fs::path d) : dir_(std::move(d)) {}
  fs::path dir_;
};

// The most of a transcript read back for its preview; a longer one is shown none.
constexpr std::uint64_t kTranscriptCap = 64ull * 1024 * 1024;

// The transcript's beginning, read where the engine wrote it (the run's own folder) before
// it is moved to the output's name.
json preview_of(const platform::JudgedFile& transcript) {
  auto read = platform::read_capped(transcript, kTranscriptCap);
  // A null preview covers a failed read, a transcript over the cap, an empty one and one that is
  // not valid UTF-8; none of these fails the call.
  if (!read || read->over) return nullptr;
  std::string& text = read->bytes;
  if (!utf8::valid(text)) text.clear();
  if (text.empty()) return nullptr;
  if (utf8::count(text) > 400) return std::string(utf8::take(text, 400)) + "…";
  return text;
}

}  // namespace

// The order is a priority: resolve_whisper_model stops at the first folder with a model, so the
// workspace's own come before those in the home folder.
std::vector<fs::path> whisper_model_dirs(const OptText& ws) {
  std::vector<fs::path> out;
  if (ws && !ws->empty()) {
    out.emplace_back(*ws + "/.varnel/whisper");
    out.emplace_back(*ws + "/whisper-models");
  }
  fs::path home = platform::home_dir();
  if (!home.empty()) {
    out.push_back(home / ".cache/whisper");
    out.push_back(home / ".cache/whisper.cpp");
    out.push_back(home / "whisper.cpp/models");
  }
  return out;
}

std::string whisper_models(const OptText& ws) {
  json binary = nullptr;
  if (auto e = find_engine()) binary = {{"kind", e->kind}, {"path", e->path}};
  json models = json::array();
  for (const auto& dir : whisper_model_dirs(ws)) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (!it->is_regular_file(ec)) continue;
      const auto ext = lower_extension(p);
      const std::string name = p.filename().string();
      // The listing is wider than the automatic choice: it adds .pt files and any name containing
      // "ggml" or "whisper", so a listed file is not necessarily one that resolve_whisper_model
      // would pick.
      if (ext == "pt" || ext == "bin" || ext == "ggml" || ext == "gguf" || name.find("ggml") != std::string::npos ||
          name.find("whisper") != std::string::npos)
        models.push_back({{"bytes", it->file_size(ec)}, {"path", path_text(p)}});
    }
  }
  return result_text({{"binary", binary},
                      {"hint",
                       "Install whisper.cpp (`whisper-cli`) or OpenAI whisper, place ggml/bin models under "
                       "~/.cache/whisper or workspace/.varnel/whisper. This tool does not auto-download models."},
                      {"models", models}});
}

Result<std::string> transcribe(const fs::path& in, const fs::path& out, const std::string& format_given,
                               const OptText& language, const OptText& model_path, bool overwrite, const OptText& ws) {
  VR_TRY(media, open_input(in, "Input media not found: "));
  const std::string format = ascii_lower(format_given);
  if (format != "txt" && format != "srt" && format != "vtt" && format != "json")
    return fail("format must be one of: txt, srt, vtt, json.");
  VR_CHECK(ensure_output_not_input(out, {in}));
  VR_CHECK(check_overwrite(out, overwrite));
  VR_CHECK(ensure_parent_dir(out));
  auto engine = find_engine();
  if (!engine)
    return fail(
        "No local whisper binary on PATH (tried whisper-cli, whisper-cpp, whisper). Install whisper.cpp or "
        "openai-whisper, then retry. Use whisper_models to inspect models.");
  VR_TRY(ffmpeg, find_ffmpeg());
  // Made only after the arguments, the output and both programs have been checked, so those
  // refusals leave no folder behind.
  VR_TRY(run, RunFolder::make());
  std::string stem = out.stem().string();
  if (stem.empty() || !utf8::valid(stem)) stem = "audio";
  const fs::path wav = run.dir() / (stem + ".vr_whisper_16k.wav");
  VR_TRY(linked, LinkedInput::make(media, in));
  // The conversion drops any video and produces mono, 16 kHz, 16-bit PCM, so either engine gets
  // the same kind of file whatever the input was. `linked` has to stay alive until ffmpeg returns.
  VR_CHECK(run_media_program(ffmpeg,
                             {"-hide_banner", "-nostdin", "-y", "-i", linked.name(), "-vn", "-ac", "1", "-ar", "16000",
                              "-c:a", "pcm_s16le", path_text(wav)},
                             {}, {linked.handed()}));
  fs::path transcript;
  if (engine->kind == "whisper.cpp") {
    VR_TRY(model, resolve_whisper_model(model_path, ws));
    const fs::path base = run.dir() / wav.stem();
    // Gives -otxt, -osrt or -ovtt, but -oj for JSON.
    const std::string sw = format == "json" ? "-oj" : "-o" + format;
    std::vector<std::string> args = {"-m", path_text(model), "-f", path_text(wav), "-of", path_text(base), "-np", sw};
    if (language) args.insert(args.end(), {"-l", *language});
    VR_CHECK(run_media_program(engine->path, args));
    transcript = base;
    // The suffix is appended, not set with replace_extension, because the base already contains a
    // dot: for talk.srt it is "talk.vr_whisper_16k", and replacing would cut off
    // ".vr_whisper_16k".
    transcript += "." + format;
    // A zero exit status alone does not prove that the file was written, so it is looked for.
    if (!names_regular_file(transcript))
      return fail(fmt::format("whisper-cli finished but expected output missing: {}", path_text(transcript)));
  } else {
    std::vector<std::string> args = {path_text(wav),       "--output_format", format, "--output_dir",
                                     path_text(run.dir()), "--verbose",       "False"};
    // A model name or a checkpoint's path: the engine opens it as a path when it is one.
    if (model_path) {
      VR_CHECK(tools::judge_read_path(*model_path, ws));
      args.insert(args.end(), {"--model", *model_path});
    }
    if (language) args.insert(args.end(), {"--language", *language});
    VR_CHECK(run_media_program(engine->path, args));
    std::string out_stem = out.stem().string();
    if (out_stem.empty() || !utf8::valid(out_stem)) out_stem = "transcript";
    // Tries the name derived from the WAV file first, then the one derived from the output.
    for (const auto& name : {fmt::format("{}.{}", wav.stem().string(), format), fmt::format("{}.{}", out_stem, format)})
      if (names_regular_file(run.dir() / name)) {
        transcript = run.dir() / name;
        break;
      }
    if (transcript.empty())
      return fail(fmt::format("openai-whisper finished but transcript not found under {}", path_text(run.dir())));
  }
  // Opened before the move, while the transcript is still in the run folder; the size in the
  // result comes from this descriptor, or from the moved file if opening failed.
  auto written = platform::open_judged_file(transcript);
  json preview = nullptr;
  if (written && (format == "txt" || format == "json")) preview = preview_of(*written);
  VR_CHECK(move_file_into_place(transcript, out));
  return result_text({{"bytes", written ? written->identity.size : file_size_or_zero(out)},
                      {"engine", engine->kind},
                      {"format", format},
                      {"output", path_text(out)},
                      {"preview", preview}});
}

}  // namespace varnel::media
