/*
 * Implements the read_file and analyze_image tools and a plain text read for other code. Each
 * reader opens the path once through open_judged_file and takes size, time and bytes from that
 * open file, so its checks and its content concern the same file. Refusals come in a fixed order,
 * since the text of the error tells the model what to do next. read_file_tool also records the
 * read for the task and returns the file's identity with its text.
 */
#include "tools/read_tools.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/judged_file.hpp"
#include "tools/tool_paths.hpp"
#include "tools/args.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Compared with lowercase extensions, so entries must be lower case. The error text in
// read_image_tool repeats this list and has to change with it.
constexpr std::array<const char*, 8> kImageTypes = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif"};
// Matched as prefixes, so "/dev/tty" also covers "/dev/ttys001" and "/dev/fd/1" covers
// "/dev/fd/10".
constexpr std::array<const char*, 12> kDevicePrefixes = {"/dev/zero",    "/dev/random", "/dev/urandom", "/dev/full",
                                                         "/dev/stdin",   "/dev/stdout", "/dev/stderr",  "/dev/tty",
                                                         "/dev/console", "/dev/fd/0",   "/dev/fd/1",    "/dev/fd/2"};

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// A file that is not there, or is no file (a FIFO, a device), reads as a missing one.
std::string read_fault_text(const platform::OpenFault& f) {
  return os_error(f.why == platform::OpenRefusal::NotFile || f.why == platform::OpenRefusal::Missing ? ENOENT : f.err);
}

std::uint64_t mtime_secs_of(const FileIdentity& id) {
  // Whole seconds, rounded down: 1'500'000'000 ns gives 1. A time of zero or before the epoch
  // gives 0, as the result is unsigned.
  return id.mtime_ns > 0 ? static_cast<std::uint64_t>(id.mtime_ns / 1'000'000'000) : 0;
}

// The leading bytes win over the name, so a PNG saved as photo.jpg is sent as image/png. Each size
// test comes first to keep the reads inside the data. The extension decides only when no signature
// matches, with PNG as the last resort.
std::string media_type(std::string_view b, const std::string& ext) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF) return "image/jpeg";
  if (b.size() >= 4 && u(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

}  // namespace

std::string lower_extension(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // Takes what follows the last dot of the file name: "a.tar.GZ" gives "gz", and ".png" gives
  // "png", where the standard library would report no extension. Only ASCII letters are lowered.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_image_extension(const std::string& ext) {
  for (const char* t : kImageTypes)
    if (ext == t) return true;
  return false;
}

// Judges the spelling of the path alone, so it can run before anything is opened; a link that
// leads to a device is caught later, by the opening.
std::optional<std::string> special_file_refusal(const std::string& path) {
  for (const char* p : kDevicePrefixes)
    if (path.starts_with(p))
      return fmt::format(
          "🛡️ Cannot read device/special file: {}. These files can produce infinite output or block indefinitely.",
          path);
  if (path.starts_with("/proc/") && path.find("/fd/") != std::string::npos)
    return fmt::format("🛡️ Cannot read process file descriptor: {}.", path);
  return std::nullopt;
}

Result<FileRead> read_file_tool(const TaskScope& task, const std::string& path, std::optional<std::uint64_t> start_line,
                                std::optional<std::uint64_t> end_line) {
  if (auto refused = special_file_refusal(path)) return fail(*refused);
  // Opened once: what is judged is what is read, whatever the name leads to meanwhile.
  auto file = platform::open_judged_file(path);
  using platform::OpenRefusal;
  // Missing and private files are answered before the image hint, so the hint is not given for a
  // path that cannot be used. Other faults come after it: an image that fails to open for another
  // reason still points to `analyze_image`.
  if (!file && file.error().why == OpenRefusal::Missing) return fail(fmt::format("File not found: {}", path));
  if (!file && file.error().why == OpenRefusal::Private) return fail(private_denied(path));
  if (is_image_extension(lower_extension(path)))
    return fail(fmt::format(
        "'{}' is an image file. Use the `analyze_image` tool instead of read_file to view image contents.", path));
  // A FIFO or a device behind a link gives endless or no output, as one named directly.
  if (!file && file.error().why == OpenRefusal::NotFile)
    return fail(fmt::format(
        "🛡️ Cannot read device/special file: {}. These files can produce infinite output or block indefinitely.",
        path));
  if (!file) return fail(fmt::format("Cannot read file: {}", os_error(file.error().err)));
  // Everything is held in memory at once, so a size cap keeps one call from exhausting it.
  auto too_large = [&](std::uint64_t size) {
    return fail(
        fmt::format("Cannot read file: {} is {} MB; read_file reads files up to 50 MB. Use search_files or "
                    "run_shell to inspect parts of it.",
                    path, size / (1024 * 1024)));
  };
  if (file->identity.size > kReadFileCap) return too_large(file->identity.size);
  // The size was checked above, but a file may grow or report a size that does not match its
  // content, so the read is capped as well. The real size is then unknown, and one byte over the
  // cap is reported.
  auto read = platform::read_capped(*file, kReadFileCap);
  if (!read) return fail(fmt::format("Cannot read file: {}", read.error()));
  if (read->over) return too_large(kReadFileCap + 1);
  const std::string& data = read->bytes;
  if (auto bad = utf8::invalid_description(data)) return fail(fmt::format("Cannot read file: {}", *bad));

  // The lines are views into `data`, which belongs to `read`; both must stay alive until the
  // output is built.
  const std::vector<std::string_view> lines = text_lines(data);
  const std::uint64_t total = lines.size();
  std::uint64_t start = start_line.value_or(1);
  // Lines are numbered from 1, so a start of 0 is taken as 1.
  if (start == 0) start = 1;
  bool note = false;
  std::uint64_t end;
  if (end_line) {
    end = std::min(*end_line, total);
  } else {
    // Without an end line the window is 500 lines. Of 1200 lines, a start at 1 shows 1-500 and
    // adds the note; a start at 701 shows 701-1200 and adds none, since nothing follows.
    end = std::min(start + 499, total);
    note = start + 499 < total;
  }
  // A start past the end is answered as ordinary output, not as an error. No content was shown, so
  // the file is not marked as read. An empty file ends here too, with 0 lines.
  if (start > total)
    return FileRead{fmt::format("File has {} lines, requested start at line {}.", total, start), file->identity};
  std::string out = fmt::format("File: {} ({} lines total)\nShowing lines {}-{}:\n\n", path, total, start, end);
  // `start` is at least 1 and `end` at most the line count, so the index stays in range. An end
  // line before the start gives the heading with no lines under it.
  for (std::uint64_t n = start; n <= end; ++n) fmt::format_to(std::back_inserter(out), "{:>4} | {}\n", n, lines[n - 1]);
  if (note)
    fmt::format_to(std::back_inserter(out),
                   "\n[⚠️ Showing first {} lines of {}. Use start_line/end_line to read remaining content.]", 500,
                   total);
  // The time comes from the file as it was opened, not from a new look at the path, which could by
  // now lead to a newer version than the one shown.
  mark_file_read(task, path, mtime_secs_of(file->identity));
  return FileRead{spill_large_tool_output(std::move(out)), file->identity};
}

ToolResult read_image_tool(const std::string& path) {
  auto file = platform::open_judged_file(path);
  using platform::OpenRefusal;
  // A FIFO or device is answered like a missing image here, unlike in read_file_tool, which names
  // it as a special file.
  if (!file && (file.error().why == OpenRefusal::Missing || file.error().why == OpenRefusal::NotFile))
    return fail(fmt::format("Image file not found: {}", path));
  if (!file && file.error().why == OpenRefusal::Private) return fail(private_denied(path));
  std::string ext = lower_extension(path);
  // Checked ahead of the general open error, so a wrong file type is named as such even when the
  // file could not be opened.
  if (!is_image_extension(ext))
    return fail(
        fmt::format("Unsupported image format '.{}'. Supported: [\"png\", \"jpg\", \"jpeg\", \"gif\", \"webp\", "
                    "\"bmp\", \"tiff\", \"tif\"]",
                    ext));
  if (!file) return fail(fmt::format("Cannot read image: {}", os_error(file.error().err)));
  // Checked before reading so a huge file is never loaded.
  auto too_large = [](std::uint64_t size) {
    return fail(fmt::format("Image too large ({} MB). Max 10 MB.", size / (1024 * 1024)));
  };
  if (file->identity.size > kImageCap) return too_large(file->identity.size);
  auto data = platform::read_capped(*file, kImageCap);
  if (!data) return fail(fmt::format("Cannot read image: {}", data.error()));
  // Catches a file that turns out longer than the size checked above; only the excess is known,
  // not the full length.
  if (data->over) return too_large(kImageCap + 1);
  const std::string& bytes = data->bytes;
  // The size shown is in whole KB, rounded down, so 1500 bytes read as 1KB.
  return fmt::format(
      "__IMAGE_BASE64__:data:{};base64,{}:__END_IMAGE__\nImage loaded: {} ({}KB). I can now see its visual contents.",
      media_type(bytes, ext), base64_encode(bytes), fs::path(path).filename().string(), bytes.size() / 1024);
}

// `prefix` lets each caller word its own error; the refusal of a private file is returned without
// it.
Result<std::string> read_text_file(const std::string& path, std::string_view prefix) {
  auto file = platform::open_judged_file(path);
  if (!file && file.error().why == platform::OpenRefusal::Private) return fail(private_denied(path));
  if (!file) return fail(fmt::format("{}{}", prefix, read_fault_text(file.error())));
  auto data = platform::read_capped(*file, kReadFileCap);
  if (!data) return fail(fmt::format("{}{}", prefix, data.error()));
  // Too much data is reported with the system's own text for a file that is too large, in the same
  // form as the other faults.
  if (data->over) return fail(fmt::format("{}{}", prefix, os_error(EFBIG)));
  if (auto bad = utf8::invalid_description(data->bytes)) return fail(fmt::format("{}{}", prefix, *bad));
  return std::move(data->bytes);
}

bool path_exists(const std::string& p) {
  std::error_code ec;
  // status follows links, so a link to nothing counts as not existing. Any error, such as a folder
  // that may not be searched, also gives false.
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

namespace {

struct ReadFileArgs {
  // Absent line numbers must stay distinct from given ones: a missing `end_line` selects the
  // 500-line window and allows the note about remaining content.
  std::optional<ToolPath> path;
  std::optional<std::uint64_t> start_line, end_line;
};
VARNEL_RECORD(ReadFileArgs, field("path", &T::path), field("start_line", &T::start_line),
              field("end_line", &T::end_line))

struct AnalyzeImageArgs {
  std::optional<ToolPath> path;
};
VARNEL_RECORD(AnalyzeImageArgs, field("path", &T::path))

}  // namespace

BuiltinTool read_file_entry() {
  return {"read_file", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<ReadFileArgs>();
            if (!a.path) return protocol::ToolOutcome::error(missing_arg(protocol::arg_key<&ReadFileArgs::path>));
            // Devices and descriptors keep read_file's own refusal, ahead of the private-file one.
            VR_TOOL_TRY(path, a.path->judged_by([&](std::string_view given) -> Result<std::string> {
              if (auto refused = special_file_refusal(std::string(given))) return fail(std::move(*refused));
              return a.path->to_read(c.ws);
            }));
            auto read = read_file_tool(c.task, path, a.start_line, a.end_line);
            if (!read) return protocol::ToolOutcome::error(std::move(read.error()));
            auto out = outcome_of_output(std::move(read->text));
            // The identity goes out with the text, so the outcome tells which file it was read
            // from and not only its path.
            out.read_from = read->from;
            return out;
          }};
}

BuiltinTool analyze_image_entry() {
  return {"analyze_image", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            VR_TOOL_TRY(path, required_path<&AnalyzeImageArgs::path>(c.record<AnalyzeImageArgs>(), c.ws, false));
            return outcome(read_image_tool(path));
          }};
}

}  // namespace varnel::tools
