/*
 * Helpers for the mission loop that share no state of their own; what they need comes in through
 * their parameters. One group reshapes conversation text: it replaces older image content with
 * notes, shortens earlier messages and cuts or splits strings. The other serves the loop's
 * records: it picks the files an iteration changed, writes them to the brain folder, reads a path
 * out of a notice and takes the database lock.
 */
#include "agent/loop_support.hpp"

#include <filesystem>
#include <fstream>

#include "context/brain_files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/content.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kImageSeen = "[Image was shown to you previously - already processed]";
}

namespace {

void flatten(ChatMessage& m) {
  // Each part's text, an image as a note that it was seen; a part of another form adds
  // nothing.
  std::vector<std::string> texts;
  for (const auto& p : m.part_views()) {
    if (p.type == "text" && p.text)
      texts.push_back(*p.text);
    else if (p.type == "image_url")
      texts.push_back(std::string(kImageSeen));
  }
  // What pairs a call with its answer stays, or the provider would refuse the list.
  ChatMessage flat = m.tied(join_texts(texts, "\n"));
  flat.set_role(std::string(m.role_or("user")));
  m = std::move(flat);
}

}  // namespace

void flatten_older_multimodal(protocol::Conversation& messages, protocol::Conversation::Mark& flat) {
  // The size test keeps the unsigned subtraction from wrapping on a list of 0 or 1 messages. With
  // 5 messages older is 3, so indexes 0 to 2 are flattened and 3 and 4 keep their images.
  const std::size_t older = messages.size() < 2 ? 0 : messages.size() - 2;
  for (std::size_t i = messages.unchanged_before(flat); i < older; ++i)
    if (messages[i].has_parts()) messages.edit(i, flatten);
  // Taken after the edits, and only up to older: the last two messages may still hold parts and
  // must be looked at once newer ones follow.
  flat = messages.mark_before(older);
}

std::vector<std::string> resume_transcript_lines(const std::vector<std::pair<std::string, std::string>>& prior) {
  std::vector<std::string> out;
  for (const auto& [role, content] : prior)
    if (role == "user" || role == "assistant" || role == "Tovak")
      out.push_back("[" + role + "] " + cut_chars(content, 500));
  return out;
}

std::vector<std::string> modified_files_of_iteration(const std::vector<mission::ArtifactNode>& artifacts,
                                                     std::uint32_t iteration) {
  std::vector<std::string> out;
  // Paths keep the order of the artifacts, and a path recorded twice in the iteration is listed
  // twice.
  for (const auto& a : artifacts)
    if (a.iteration == iteration && (a.action == "modified" || a.action == "created")) out.push_back(a.path);
  return out;
}

void write_turn_record(const std::string& workspace, std::uint32_t iteration, const std::vector<std::string>& paths) {
  // An iteration that changed nothing leaves no record.
  if (paths.empty()) return;
  json rec{{"iteration", iteration}, {"modified_files", paths}};
  (void)context::write_brain_file(workspace, "turn-" + std::to_string(iteration) + ".json", rec.dump());
}

std::optional<std::string> extract_notice_path(std::string_view text) {
  auto after = [&](std::string_view marker) { return text_after_until(text, marker, '\''); };
  if (text.find("🛡️ You must read '") != std::string_view::npos) return after("🛡️ You must read '");
  // Both fragments are required, since the opening words alone could begin a different notice.
  if (text.find("🛡️ File '") != std::string_view::npos &&
      text.find("' has been modified") != std::string_view::npos)
    return after("🛡️ File '");
  return std::nullopt;
}

Result<store::DbGuard> lock_db_for_loop(const store::DbState& db) {
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return fail(std::string(store::kDbLockFailed));
  return g;
}

// Counts bytes; an id shorter than 8 is returned whole.
std::string short_task_id(std::string_view task_id) { return std::string(task_id.substr(0, 8)); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a "\r" directly before a "\n" is dropped; one at the very end of the text stays.
    // "a\r\nb\n" gives "a", "b" and an empty last line, and an empty text gives one empty line.
    if (nl != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string cut_chars(std::string_view s, std::size_t chars) { return std::string(utf8::take(s, chars)); }

}  // namespace varnel::agent
