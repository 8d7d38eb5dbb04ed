// What every media tool shares: turning a path argument into a path (writes confined to
// the workspace), the checks made before a file is written, password arguments, program
// lookup and the running of a program with its failure text. Stateless; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/judged_file.hpp"

namespace varnel::media {

namespace fs = std::filesystem;
using OptText = std::optional<std::string>;

Result<std::string> resolve_media_path(std::string_view text, const OptText& workspace, bool for_output);
// The comparison text: "\" as "/", trailing "/" dropped (one kept for the root), ASCII
// lower-cased.
std::string normalize_path_text(const fs::path& p);
// True when `path`'s real form lies in `workspace`'s, whole components compared with
// their case.
bool inside_workspace(const fs::path& path, const fs::path& workspace);

Status check_overwrite(const fs::path& output, bool overwrite);
Status ensure_output_not_input(const fs::path& output, const std::vector<fs::path>& inputs);
Status require_extension(const fs::path& p, const std::vector<std::string_view>& allowed, std::string_view label);
Status ensure_parent_dir(const fs::path& output);
Status validate_password_arg(std::string_view value, std::string_view label);

// The lower-cased extension without its dot; empty when there is none.
std::string lower_extension(const fs::path& p);
bool has_extension(const fs::path& p);
// The extension's own text, when the name has one that is valid text.
std::optional<std::string> extension_text(const fs::path& p);
std::string strip_leading_dots(std::string_view t);
bool names_regular_file(const fs::path& p);
// The path as text, undecodable bytes as U+FFFD.
std::string path_text(const fs::path& p);
// The file's size, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const fs::path& p);

std::optional<std::string> find_program(std::string_view name);
Result<std::string> find_qpdf();
Result<std::string> find_ffmpeg();
extern const char* const kFfmpegMissing;

// An input a tool reads itself or hands to a program, opened once and judged by what was
// opened (never one of the app's private files, nor a folder, device or FIFO): the tool
// reads that descriptor, and a program gets its /proc/self/fd name. A name with no such
// file gives `missing` and the path ("Input PDF not found: ").
Result<platform::JudgedFile> open_input(const fs::path& in, std::string_view missing);

// An input handed to a program by its descriptor, kept open for it: the program is told
// to open `name`, which leads to that descriptor, and its messages say `shown` instead.
struct HandedInput {
  int fd = -1;
  std::string name;
  std::string shown;
};
// The input under its descriptor's name, /proc/self/fd/N.
HandedInput handed_input(const platform::JudgedFile& file, const fs::path& in);

// The same under a name that keeps the input's extension, for a program that picks its
// reader by it (ffmpeg): a link, in a private folder of the call's own, to
// /proc/self/fd/N, which the program resolves to its own copy of the descriptor. The
// folder goes with the value.
class LinkedInput {
 public:
  static Result<LinkedInput> make(const platform::JudgedFile& file, const fs::path& in);
  LinkedInput(LinkedInput&& o) noexcept;
  ~LinkedInput();
  const HandedInput& handed() const { return handed_; }
  const std::string& name() const { return handed_.name; }

 private:
  LinkedInput() = default;
  fs::path dir_;
  HandedInput handed_;
};

// Runs the program with the call's token, no shell and no time limit of its own, the
// inputs' descriptors kept open for it. A non-zero exit gives "{program}
// failed:\n{stderr tail}" with every redaction text masked.
Status run_media_program(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& redact = {}, const std::vector<HandedInput>& inputs = {});

// A program's output goes to a fresh name beside `output` (same extension, so a program
// that picks its format by the name still does) and takes the real name only on success,
// so a failed run leaves nothing at the output path.
class StagedOutput {
 public:
  explicit StagedOutput(fs::path output);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  const fs::path& path() const { return staged_; }
  Status commit();

 private:
  fs::path output_, staged_;
  bool done_ = false;
};

}  // namespace varnel::media
