/*
 * Carries out the writes and edits the model asks for. The entry functions at the end turn call
 * arguments into plain values and hand them to the matching tool function, which checks, changes
 * and reports. An edit passes through a fixed chain: the file exists, the task has read it, it has
 * not changed since, the old text is found exactly once, and only then is the new content written
 * in one go. The tool functions share the file-read registry and record the file again after a
 * successful write, so that the task's own change does not block its next edit.
 */
#include "tools/edit_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/path_policy.hpp"
#include "tools/edit_match.hpp"
#include "tools/read_tools.hpp"
#include "tools/args.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Gives at most 20 lines, with a CR before the break removed. A final line feed adds no empty
// line: "a\nb\n" comes out as "a\nb".
std::string preview(std::string_view text) {
  std::string out;
  for (int i = 0; i < 20 && !text.empty(); ++i) {
    auto lf = text.find('\n');
    // With no line feed left, lf is npos and substr takes all that remains.
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i) out += '\n';
    out += line;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Opened at its real path, with no link followed at the end: the path check has already
// judged where the file really is, and a link swapped in since must not redirect it.
Status append_bytes(const std::string& path, std::string_view bytes) {
  const std::string real = platform::real_path(path).string();
  // O_APPEND makes the system place each write at the file's current end. A missing file is
  // created, with 0666 narrowed by the process's umask.
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  // write may take fewer bytes than it is given, so the loop goes on from the count it returned.
  // Empty input skips the loop, though the open above has already created the file.
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A signal arrived before anything was written; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself. Bytes appended by earlier rounds stay in
      // the file.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

// Creates missing parent folders, then either appends or replaces the whole file. An append ends
// in its own branch, so the read check further down concerns overwriting.
ToolResult write_file_tool(const TaskScope& task, const std::string& path, const std::string& content, bool append) {
  // A bare file name has an empty parent, and there is nothing to create for it.
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Cannot create directories: {}", ec.message()));
  }
  if (append) {
    if (auto w = append_bytes(path, content); !w) return fail(fmt::format("Cannot append file: {}", w.error()));
    mark_file_read(task, path);
    return fmt::format("✅ Appended to {} ({} lines added)", path, count_lines(content));
  }
  // Must be taken before the write, which creates the file; it decides both the check below and
  // whether the reply says "Updated" or "Created".
  const bool existed = path_exists(path);
  // A new file needs no earlier read, and tasks whose id begins with "flw_" are exempt. Every
  // other overwrite needs a read recorded under the same task and the same path string.
  if (existed && !(task && task->starts_with("flw_")) && !was_file_read(task, path))
    return fail(
        fmt::format("🛡️ You must read '{}' first using read_file before overwriting it.\nThis prevents "
                    "accidentally destroying file contents you haven't seen.",
                    path));
  if (auto w = platform::write_file_atomic(path, content); !w)
    return fail(fmt::format("Cannot write file: {}", w.error()));
  // Records the modification time after the write; with the old time still on record, the next
  // edit would be refused as changed on disk.
  mark_file_read(task, path);
  return fmt::format("✅ {} {} ({} lines written)", existed ? "Updated" : "Created", path, count_lines(content));
}

// Replaces the single place where old_text is found and leaves the file untouched on every
// refusal. The read check comes before the change check because the latter raises no objection to
// a file it has no record of.
ToolResult edit_file_tool(const TaskScope& task, const std::string& path, const std::string& old_text,
                          const std::string& new_text) {
  if (!path_exists(path)) return fail(fmt::format("File not found: {}", path));
  if (!was_file_read(task, path))
    return fail(
        fmt::format("🛡️ You must read '{}' first using read_file before editing.\nThis ensures you have an "
                    "accurate view of the file's current contents and prevents edits based on hallucinated "
                    "content.",
                    path));
  if (auto changed = file_changed_since_read(task, path)) return fail(*changed);
  if (old_text == new_text) return fail("old_text and new_text are identical. No changes needed.");
  VR_TRY(text, read_text_file(path, "Cannot read file: "));
  // An empty old_text counts at each character boundary, so it passes only for an empty file,
  // where it occurs once and new_text becomes the content. A file of one character already gives
  // two occurrences.
  EditTarget t = locate_edit_target(text, old_text, path);
  if (t.occurrences == 0)
    return fail(fmt::format(
        "Target text not found in {}.\n\nFile preview (first 20 lines):\n{}\n\n💡 Self-rescue tips:\n1. Make sure "
        "old_text matches exactly, including whitespace and indentation\n2. If the text spans multiple lines, include "
        "more surrounding context\n3. Use read_file to refresh your view of the current file contents\n4. "
        "Smart/curly quotes are auto-normalized — this is likely not the issue",
        path, preview(text)));
  if (t.occurrences > 1)
    return fail(
        fmt::format("Found {} occurrences of target text in {}.\n\n💡 To fix: provide a larger snippet with "
                    "more surrounding context to uniquely identify the instance you want to edit.",
                    t.occurrences, path));
  if (t.stage == MatchStage::structural) log::error("[VR-AST] 🌳 AST structural match found for edit in {}", path);
  // The span, not old_text, decides what goes, as the two can differ in quotes or white space.
  // new_text goes in as given, and an empty one deletes the span.
  std::string out = text.substr(0, t.start) + new_text + text.substr(t.end);
  if (auto w = platform::write_file_atomic(path, out); !w) return fail(fmt::format("Cannot write file: {}", w.error()));
  mark_file_read(task, path);
  return fmt::format("✅ Edited {}: replaced {} lines → {} lines", path, count_lines(old_text), count_lines(new_text));
}

// Locates all edits in the text as it was read, so no edit can target what another one inserts.
// Everything is checked before the single write, and one failing edit means none is applied.
ToolResult multi_edit_file_tool(const TaskScope& task, const std::string& path, const std::vector<EditPair>& edits) {
  if (!path_exists(path)) return fail(fmt::format("File not found: {}", path));
  if (edits.empty()) return fail("No edits provided.");
  if (!was_file_read(task, path))
    return fail(
        fmt::format("🛡️ You must read '{}' first using read_file before editing.\nThis ensures you have an "
                    "accurate view of the file's current contents.",
                    path));
  if (auto changed = file_changed_since_read(task, path)) return fail(*changed);
  VR_TRY(text, read_text_file(path, "Cannot read file: "));
  // The pointer refers to an element of edits, which outlives this call's work, so the replacement
  // texts are not copied.
  struct Span {
    std::size_t start, end;
    const std::string* with;
  };
  std::vector<Span> spans;
  std::size_t old_lines = 0, new_lines = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    // Messages number the edits from 1.
    if (e.old_text == e.new_text) return fail(fmt::format("Edit #{}: old_text and new_text are identical.", i + 1));
    EditTarget t = locate_edit_target(text, e.old_text, path);
    if (t.occurrences == 0)
      return fail(
          fmt::format("Edit #{}: target text not found in {}.\n💡 Use read_file to refresh your view.", i + 1, path));
    if (t.occurrences > 1)
      return fail(fmt::format("Edit #{}: found {} occurrences. Provide more context to uniquely identify.", i + 1,
                              t.occurrences));
    spans.push_back({t.start, t.end, &e.new_text});
    old_lines += count_lines(e.old_text);
    new_lines += count_lines(e.new_text);
  }
  // Order by position is what the overlap check and the backward replacement rest on. Stability
  // matters for equal starts: two insertions "A" and "B" into an empty file come out as "AB".
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  // Once sorted, comparing neighbours is enough to find any overlap. Spans that merely touch, such
  // as 0 to 3 and 3 to 5, are allowed.
  for (std::size_t k = 1; k < spans.size(); ++k)
    if (spans[k].start < spans[k - 1].end)
      return fail(fmt::format("Edits #{} and #{} overlap. Combine them into a single edit.", k, k + 1));
  std::string out = text;
  // Works from the last span to the first, so offsets still to be used stay valid. With spans 0 to
  // 3 and 5 to 8, putting 10 bytes into the first one beforehand would move the second by 7.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->start, it->end - it->start, *it->with);
  if (auto w = platform::write_file_atomic(path, out); !w) return fail(fmt::format("Cannot write file: {}", w.error()));
  mark_file_read(task, path);
  return fmt::format("✅ Applied {} edits to {}: replaced {} lines → {} lines", edits.size(), path, old_lines,
                     new_lines);
}

namespace {

// content points into the call's own arguments, so this record must not be kept longer than they
// are.
struct WriteFileArgs {
  std::optional<ToolPath> path;
  const std::string* content = nullptr;  // read in place: a file's whole text
  std::optional<std::string> mode;
};
VARNEL_RECORD(WriteFileArgs, field("path", &T::path), field("content", &T::content), field("mode", &T::mode))

struct EditFileArgs {
  std::optional<ToolPath> path;
  std::optional<std::string> old_text, new_text;
};
VARNEL_RECORD(EditFileArgs, field("path", &T::path), field("old_text", &T::old_text), field("new_text", &T::new_text))

struct MultiEditFileArgs {
  std::optional<ToolPath> path;
  // Left as raw JSON, so the entry function checks for an array itself and reads the elements one
  // at a time.
  const json* edits = nullptr;
};
VARNEL_RECORD(MultiEditFileArgs, field("path", &T::path), field("edits", &T::edits))

// One of multi_edit_file's edits; a member that is not a text is an empty one.
struct EditEntryArgs {
  std::optional<std::string> old_text, new_text;
};
VARNEL_RECORD(EditEntryArgs, field("old_text", &T::old_text), field("new_text", &T::new_text))

}  // namespace

BuiltinTool write_file_entry() {
  return {"write_file", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<WriteFileArgs>();
            VR_TOOL_TRY(path, required_path<&WriteFileArgs::path>(a, c.ws, true));
            // Just a null pointer counts as missing; an empty text passes and gives an empty file.
            if (!a.content)
              return protocol::ToolOutcome::error(missing_arg(protocol::arg_key<&WriteFileArgs::content>));
            // "append" is accepted in any letter case, as "Append" or "APPEND". Without a mode, or
            // with any other text, the call overwrites.
            bool append = a.mode && utf8::to_lower(*a.mode) == "append" && a.mode->size() == 6;
            return outcome(write_file_tool(c.task, path, *a.content, append));
          }};
}

BuiltinTool edit_file_entry() {
  return {"edit_file", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<EditFileArgs>();
            VR_TOOL_TRY(path, required_path<&EditFileArgs::path>(a, c.ws, true));
            VR_TOOL_TRY(old_text, required<&EditFileArgs::old_text>(a));
            VR_TOOL_TRY(new_text, required<&EditFileArgs::new_text>(a));
            return outcome(edit_file_tool(c.task, path, old_text, new_text));
          }};
}

BuiltinTool multi_edit_file_entry() {
  return {"multi_edit_file", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<MultiEditFileArgs>();
            VR_TOOL_TRY(path, required_path<&MultiEditFileArgs::path>(a, c.ws, true));
            // An absent value and one that is not an array get the same answer. An empty array
            // passes here and is refused by multi_edit_file_tool.
            if (!a.edits || !a.edits->is_array()) return protocol::ToolOutcome::error("Missing 'edits' array argument");
            std::vector<EditPair> pairs;
            for (const auto& e : *a.edits) {
              auto edit = protocol::read_arg_record<EditEntryArgs>(e);
              // A missing member becomes an empty text: without new_text the edit deletes, without
              // both the edit is refused as identical, and without old_text it can match just an
              // empty file.
              pairs.push_back({std::move(edit.old_text).value_or(""), std::move(edit.new_text).value_or("")});
            }
            return outcome(multi_edit_file_tool(c.task, path, pairs));
          }};
}

}  // namespace varnel::tools
