/*
 * Scans a task's stored conversation and adds a reading reference for each page read or web search
 * that the journal does not hold yet. System messages are recognised by the marker they start
 * with, and an address is taken or built from their text. A set seeded from the journal's
 * addresses and extended with each addition keeps an address from being added twice, so running
 * the scan again adds nothing new once the rows are in.
 */
#include "learning/trail.hpp"

#include <unordered_set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "store/learning_journal.hpp"
#include "store/learning_trail.hpp"
#include "store/sqlite.hpp"
#include "store/task_lookups.hpp"

namespace varnel::learning {

namespace {

constexpr std::string_view kReadMarker = "[read_url] 📄 Content from: ";
constexpr std::string_view kBrowseMarker = "[browse_url] __BROWSE_URL__:";

// Returns the first "Title: " line's text, or the address when that title is blank or no such line
// exists, cut to 120 either way. A trailing '\r' is dropped, so CRLF text works too.
std::string page_title(std::string_view content, const std::string& address) {
  std::size_t pos = 0;
  while (pos <= content.size()) {
    auto end = content.find('\n', pos);
    std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Title: ")) {
      std::string_view t = utf8::trim(line.substr(7));
      return std::string(utf8::take(t.empty() ? std::string_view(address) : t, 120));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::string(utf8::take(address, 120));
}

}  // namespace

Status backfill_learning_references(store::Connection& conn, const std::string& task_id) {
  auto conv = store::find_task_conversation(conn, task_id);
  // A task without a conversation has nothing to scan, which counts as success.
  if (!conv || conv->empty()) return {};
  VR_TRY(messages, store::read_message_role_content(conn, *conv));
  VR_TRY(urls, store::journal_urls(conn, task_id));
  std::unordered_set<std::string> seen(urls.begin(), urls.end());
  for (const auto& [role, content] : messages) {
    if (role != "system") continue;
    std::string_view text = content;
    if (text.starts_with(kReadMarker) || text.starts_with(kBrowseMarker)) {
      std::string_view rest = text.substr(text.starts_with(kReadMarker) ? kReadMarker.size() : kBrowseMarker.size());
      // The address is the rest of the marker's own line; when there is no newline, find gives
      // npos and substr takes everything.
      std::string_view first = rest.substr(0, rest.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      const std::string address(utf8::trim(first));
      if (address.empty() || seen.contains(address)) continue;
      store::add_reading_reference(conn, task_id, page_title(text, address),
                                   "URL visited by agent during task execution", address);
      seen.insert(address);
      log::error("[VR-Learning] 🌐 Backfilled read_url reference: {}", address);
    } else if (text.starts_with("[web_search]")) {
      if (text.find("Error:") != std::string_view::npos) continue;
      auto at = text.find("results for '");
      if (at == std::string_view::npos) continue;
      // 13 is the length of "results for '", so the view starts at the query's first character.
      std::string_view after = text.substr(at + 13);
      auto quote = after.find('\'');
      if (quote == std::string_view::npos) continue;
      const std::string query(utf8::trim(after.substr(0, quote)));
      if (query.empty()) continue;
      std::string address(store::kSearchReferenceBase);
      // The built address doubles as the duplicate key: the query "rust async" ends as
      // "rust+async" after the base, and a later search for the same words is skipped.
      for (char ch : query) address += ch == ' ' ? '+' : ch;
      if (seen.contains(address)) continue;
      store::add_reading_reference(conn, task_id, "🔍 " + query, "Web search performed by agent", address);
      seen.insert(address);
      log::error("[VR-Learning] 🌐 Backfilled web_search reference: {}", address);
    }
  }
  return {};
}

}  // namespace varnel::learning
