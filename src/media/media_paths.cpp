/*
 * Groundwork for running media programs on files. Path text is resolved and, for outputs, held to
 * the workspace. An input is opened once and handed to a program by the name of its descriptor,
 * directly or through a temporary link that keeps the extension; if the program fails, its error
 * text is rewritten to show the caller's path and hide secrets. An output has a hidden staged name
 * beside its target and takes the real name only at commit; without a commit the staged file is
 * removed.
 */
#include "media/media_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/temp_dir.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::media {

namespace {

// weakly_canonical resolves the part of a path that exists and keeps the rest, so an output that
// is not yet written can still be compared. On an error a purely textual form is returned, so
// there is no failure for callers to handle.
fs::path real_form(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path w = fs::weakly_canonical(abs.lexically_normal(), ec);
  return ec ? abs.lexically_normal() : w;
}

// Makes /a/b/ and /a/b the same text. The size test keeps the root as "/" instead of stripping it
// to nothing. Folding lowers ASCII letters only.
std::string comparison(const fs::path& p, bool fold) {
  std::string t = utf8::lossy(p.string());
  for (char& c : t)
    if (c == '\\') c = '/';
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return fold ? ascii_lower(t) : t;
}

std::string error_text(const std::error_code& ec) { return platform::os_error(ec); }

constexpr std::string_view kPartMark = ".vr-part-";

// The writer's process id of a staged name ".{stem}.vr-part-{pid}-{n}{ext}", or nothing
// for any other name.
std::optional<long long> staged_writer(std::string_view name) {
  // Traced on ".clip.vr-part-412-3.mp4": the mark is found after ".clip", 412 is read as the
  // process id, then the dash, the count 3 and one extension. rfind takes the last mark, so a stem
  // that contains the mark itself still parses.
  const auto mark = name.rfind(kPartMark);
  // A mark at 0 means the leading dot belongs to the mark, which is not a name StagedOutput
  // writes.
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kPartMark.size());
  // Takes 1 to 12 digits off the front of rest. A thirteenth digit rejects the name instead of
  // splitting the number, and 12 digits cannot overflow a long long.
  auto digits = [&rest]() -> std::optional<long long> {
    std::size_t n = 0;
    long long v = 0;
    while (n < rest.size() && n < 12 && rest[n] >= '0' && rest[n] <= '9') v = v * 10 + (rest[n++] - '0');
    if (n == 0 || (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')) return std::nullopt;
    rest.remove_prefix(n);
    return v;
  };
  auto pid = digits();
  if (!pid || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!digits()) return std::nullopt;
  // Nothing or a single extension may follow the count: ".mp4" passes, ".mp4.bak" does not. A
  // looser match could let the sweep delete a file that is not a staged one.
  if (!rest.empty() && (rest.front() != '.' || rest.find('.', 1) != std::string_view::npos)) return std::nullopt;
  return pid;
}

// A killed run leaves its staged file behind; the next run into the same folder removes
// those whose writer is gone, never one a live run is still writing.
void sweep_stale_parts(const fs::path& folder) {
  // Sweeping is best effort: a folder that cannot be listed ends the loop quietly, and the run
  // goes on.
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    auto pid = staged_writer(p.filename().string());
    if (!pid || !platform::writer_gone(*pid, p)) continue;
    // A separate error code, so that one file that cannot be removed does not end the loop, which
    // tests ec.
    std::error_code rm;
    fs::remove(p, rm);
  }
}

}  // namespace

std::string path_text(const fs::path& p) { return utf8::lossy(p.string()); }

// Case is folded, so the text serves to compare paths and not to open them: on a case-sensitive
// file system it may name another file.
std::string normalize_path_text(const fs::path& p) { return comparison(p, true); }

// Compares the real forms as text, and the workspace itself counts as inside. The slash required
// after the prefix keeps /work-old/a out of /work, although the first five characters agree.
bool inside_workspace(const fs::path& path, const fs::path& workspace) {
  const std::string c = comparison(real_form(path), false), w = comparison(real_form(workspace), false);
  if (c == w) return true;
  // The root needs its own case: its only slash is the prefix itself, so for /etc the general test
  // would look for a slash where the "e" stands.
  if (w == "/") return !c.empty() && c.front() == '/';
  return c.size() > w.size() && c.compare(0, w.size(), w) == 0 && c[w.size()] == '/';
}

Result<std::string> resolve_media_path(std::string_view text, const OptText& workspace, bool for_output) {
  // C calls such as stat stop at a NUL, so the path judged and the path used could differ.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(tools::kNulInPath));
  std::string_view t = utf8::trim(text);
  if (t.empty()) return fail("path must be non-empty.");
  const bool have_ws = workspace && !workspace->empty();
  fs::path given{std::string(t)};
  // An absolute path ignores the workspace. A relative one is joined to it, or without a workspace
  // is left relative to the process's current folder.
  fs::path candidate = given.is_absolute() || !have_ws ? given : fs::path(*workspace) / given;
  if (for_output && have_ws && !inside_workspace(candidate, *workspace))
    return fail(fmt::format("Write denied: '{}' is outside workspace '{}'.", path_text(candidate), *workspace));
  // What a program is handed here it opens itself, through any link: the same judgement
  // as the file tools' reads, of the path as it is used.
  VR_CHECK(tools::judge_read_path(candidate.string(), std::nullopt));
  // Returns the path as joined, not its real form: "out/a.png" in workspace /w gives /w/out/a.png.
  return candidate.string();
}

Status check_overwrite(const fs::path& output, bool overwrite) {
  if (overwrite) return {};
  struct stat st {};
  // stat also succeeds on a folder, so an output that names one is refused with the same message.
  if (::stat(output.c_str(), &st) == 0)
    return fail(
        fmt::format("Refusing to overwrite existing file: {}. Pass overwrite=true only if the user explicitly asked.",
                    path_text(output)));
  return {};
}

// Compares the path texts without regard to ASCII case, since IMG.png and img.png are one file on
// a case-insensitive volume.
Status ensure_output_not_input(const fs::path& output, const std::vector<fs::path>& inputs) {
  for (const auto& in : inputs)
    if (ascii_iequals(output.string(), in.string())) return fail("Output path must not replace an input file.");
  return {};
}

bool has_extension(const fs::path& p) { return p.filename().has_extension(); }

// "a.png" gives "png" and "a." gives an empty text, while ".png" counts as a bare name and gives
// nothing. An extension that is not valid UTF-8 also gives nothing.
std::optional<std::string> extension_text(const fs::path& p) {
  if (!has_extension(p)) return std::nullopt;
  std::string e = p.filename().extension().string().substr(1);
  if (!utf8::valid(e)) return std::nullopt;
  return e;
}

std::string strip_leading_dots(std::string_view t) {
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return std::string(t);
}

// An absent or invalid extension gives an empty text here, where extension_text gives nullopt.
// "Photo.JPG" gives "jpg".
std::string lower_extension(const fs::path& p) {
  if (!has_extension(p)) return "";
  std::string e = p.filename().extension().string().substr(1);
  if (!utf8::valid(e)) return "";
  return ascii_lower(e);
}

// The allowed list must be in lower case and without dots, because it is compared with what
// lower_extension returns.
Status require_extension(const fs::path& p, const std::vector<std::string_view>& allowed, std::string_view label) {
  const std::string ext = lower_extension(p);
  for (auto a : allowed)
    if (ext == a) return {};
  std::string list = "[";
  for (std::size_t i = 0; i < allowed.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", allowed[i]);
  list += "]";
  return fail(fmt::format("{} must have extension {}, got '{}'.", label, list, path_text(p)));
}

Status ensure_parent_dir(const fs::path& output) {
  fs::path parent = output.parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("Cannot create output directory {}: {}", path_text(parent), error_text(ec)));
  return {};
}

Status validate_password_arg(std::string_view value, std::string_view label) {
  if (value.empty()) return fail(fmt::format("{} must be non-empty.", label));
  if (value.find('\0') != std::string_view::npos) return fail(fmt::format("{} must not contain NUL bytes.", label));
  // The limit counts bytes, not characters: 127 bytes pass and 128 do not, so 64 two-byte letters
  // are already too long.
  if (value.size() >= 128) return fail(fmt::format("{} is too long (max 127 bytes).", label));
  return {};
}

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Zero stands for an empty file and for one whose size cannot be read; a caller cannot tell them
// apart.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::optional<std::string> find_program(std::string_view name) { return platform::locate_program(name); }

Result<std::string> find_qpdf() {
  if (auto p = find_program("qpdf")) return *p;
  return fail(
      "qpdf is not available on PATH (also checked Homebrew/common install paths). Install qpdf (e.g. brew install "
      "qpdf) for PDF encrypt/decrypt/merge.");
}

const char* const kFfmpegMissing =
    "ffmpeg is not available on PATH (also checked Homebrew/common install paths). Install ffmpeg to use "
    "media_convert / video_extract_frame / video_to_gif / audio_extract / audio_clip.";

Result<std::string> find_ffmpeg() {
  if (auto p = find_program("ffmpeg")) return *p;
  return fail(kFfmpegMissing);
}

// The returned object holds the open descriptor, so later steps work on the file that was judged
// even if the path is replaced meanwhile. A missing path, a folder and another non-file share the
// caller's own wording, with the path appended.
Result<platform::JudgedFile> open_input(const fs::path& in, std::string_view missing) {
  auto file = platform::open_judged_file(in);
  if (file) return std::move(*file);
  switch (file.error().why) {
    case platform::OpenRefusal::Private:
      return fail(tools::private_denied(path_text(in)));
    case platform::OpenRefusal::Failed:
      return fail(fmt::format("Cannot read {}: {}", path_text(in), platform::os_error(file.error().err)));
    case platform::OpenRefusal::Missing:
    case platform::OpenRefusal::Folder:
    case platform::OpenRefusal::NotFile:
      break;
  }
  return fail(fmt::format("{}{}", missing, path_text(in)));
}

// Copies the descriptor's number without owning it, so the JudgedFile must stay alive until the
// program that uses the input has ended.
HandedInput handed_input(const platform::JudgedFile& file, const fs::path& in) {
  return {file.fd.get(), file.proc_name(), path_text(in)};
}

// A descriptor name such as /proc/self/fd/5 has no extension, so a link is made that has one:
// clip.mov is reached as input.mov in a private folder. The child resolves /proc/self as itself,
// so the link works only if the descriptor is kept open there, as run_media_program does.
Result<LinkedInput> LinkedInput::make(const platform::JudgedFile& file, const fs::path& in) {
  VR_TRY(dir, platform::make_private_temp_dir("media-in"));
  LinkedInput l;
  // Set before the link is made, so that a failed link still has its folder removed by the
  // destructor.
  l.dir_ = dir;
  const fs::path link = dir / ("input" + in.extension().string());
  std::error_code ec;
  fs::create_symlink(file.proc_name(), link, ec);
  if (ec) return fail(fmt::format("Cannot read {}: {}", path_text(in), error_text(ec)));
  l.handed_ = {file.fd.get(), link.string(), path_text(in)};
  return l;
}

LinkedInput::LinkedInput(LinkedInput&& o) noexcept : dir_(std::move(o.dir_)), handed_(std::move(o.handed_)) {
  // A moved-from path is not guaranteed to be empty. Without the clear, the old object could
  // delete the folder that the new one still uses.
  o.dir_.clear();
}

LinkedInput::~LinkedInput() {
  if (dir_.empty()) return;
  std::error_code ec;
  // remove_all deletes the link itself and does not follow it to the user's file.
  fs::remove_all(dir_, ec);
}

// On failure the program's error text goes through three steps whose order matters: descriptor
// names become paths, secrets become stars, and only then is the text cut. Cutting first could
// leave half a secret that no longer matches.
Status run_media_program(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& redact, const std::vector<HandedInput>& inputs) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = platform::Command::program(std::move(argv));
  // The arguments name inputs by descriptor, so those descriptors must stay open in the child.
  for (const auto& in : inputs) cmd.keep_fds.push_back(in.fd);
  platform::RunOptions opts;  // the call's token; no limit of its own
  auto r = platform::run_process(cmd, opts);
  if (!r) return fail(fmt::format("Failed to start {}: {}", program, r.error()));
  // Tested before the exit status, because a program stopped by a cancel would otherwise be
  // reported as having failed.
  if (r->cancelled) return fail_cancelled();
  if (r->status.success()) return {};
  std::string err = utf8::lossy(r->stderr_text);
  // The program knows each input by its descriptor's name; the model by the path it gave.
  // Longer names first, so /proc/self/fd/5 is not taken out of /proc/self/fd/51.
  std::vector<const HandedInput*> by_length;
  by_length.reserve(inputs.size());
  for (const auto& in : inputs) by_length.push_back(&in);
  std::sort(by_length.begin(), by_length.end(),
            [](const auto* a, const auto* b) { return a->name.size() > b->name.size(); });
  // The search resumes after the inserted path, so a shown path that contains the name is not
  // replaced again. An empty name is passed over, since find would match it at each position.
  for (const auto* in : by_length)
    for (std::size_t at = 0; !in->name.empty() && (at = err.find(in->name, at)) != std::string::npos;
         at += in->shown.size())
      err.replace(at, in->name.size(), in->shown);
  for (const auto& secret : redact) {
    // An empty secret would match everywhere and the loop would not end.
    if (secret.empty()) continue;
    // Steps over the three stars just written, so a secret of "*" does not match its own
    // replacement.
    for (std::size_t at = 0; (at = err.find(secret, at)) != std::string::npos; at += 3)
      err.replace(at, secret.size(), "***");
  }
  // Counts characters, not bytes, so the cut does not split one. Of 2000 characters the first 500
  // are skipped and the last 1500 kept.
  const std::size_t n = utf8::count(err);
  std::string_view tail = n > 1500 ? utf8::skip(err, n - 1500) : std::string_view(err);
  return fail(fmt::format("{} failed:\n{}", program, tail));
}

// The staged file sits in the output's own folder, so that commit's rename stays within one
// directory. The first output of process 412 for /w/clip.mp4 is staged as
// /w/.clip.vr-part-412-0.mp4. This form must stay in step with staged_writer, or leftovers are no
// longer recognised.
StagedOutput::StagedOutput(fs::path output) : output_(std::move(output)) {
  sweep_stale_parts(output_.parent_path());
  // One counter for the whole process, atomic so that outputs staged at the same time on different
  // threads get different names.
  static std::atomic<unsigned> next{0};
  std::string staged = fmt::format(".{}.vr-part-{}-{}", output_.stem().string(), ::getpid(), next.fetch_add(1));
  staged += output_.extension().string();
  staged_ = output_.parent_path() / staged;
}

// Without a successful commit the staged file is removed, if it was ever written. Errors are
// ignored, as a destructor has no one to report them to.
StagedOutput::~StagedOutput() {
  if (done_) return;
  std::error_code ec;
  fs::remove(staged_, ec);
}

Status StagedOutput::commit() {
  std::error_code ec;
  // On POSIX, rename replaces an existing output in one step, so a reader sees the old file or the
  // new one and no half-written one.
  fs::rename(staged_, output_, ec);
  if (ec) return fail(fmt::format("Failed to write {}: {}", path_text(output_), error_text(ec)));
  // Set only after the rename succeeded, so a failed commit leaves the staged file for the
  // destructor to remove.
  done_ = true;
  return {};
}

}  // namespace varnel::media
