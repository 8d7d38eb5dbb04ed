/*
 * Turns one settled choice into a Markdown bullet and merges it into the text of ARCHITECTURE.md.
 * The recording routine reads the file, picks the text to start from, runs it through the pure
 * merge and writes the result back. The merge works on a list of lines: it replaces the label's
 * bullet, inserts a new one into the section, or appends the section itself.
 */
#include "mission/architecture_doc.hpp"

#include <fmt/format.h>

#include "platform/workspace_files.hpp"
#include "mission/workspace_text.hpp"

namespace varnel::mission {

const std::string_view kArchitectureDocStart =
    "# Project Specification\n\n> Overarching architecture blueprint. Auto-maintained and user-editable.\n\n"
    "## Global Constraints\n\n## Layout & Folder Structure\n";

namespace {
constexpr std::string_view kHeading = "## Global Constraints";
}

std::string architecture_doc_with_choice(std::string_view doc, const std::string& label, const std::string& option,
                                         const std::optional<std::string>& rationale) {
  auto lines = detail::split_doc_lines(doc);
  std::string bullet = fmt::format("- **{}**: Chosen option: `{}`", label, option);
  if (rationale) bullet += fmt::format(" ({})", *rationale);
  // The closing asterisks are part of the match, so the label "Data" does not pick up the bullet
  // of "Database".
  std::string prefix = fmt::format("- **{}**", label);

  std::size_t h = 0;
  while (h < lines.size() && lines[h].find(kHeading) == std::string::npos) ++h;
  if (h == lines.size()) {
    lines.push_back("\n" + std::string(kHeading) + "\n" + bullet);
    return detail::join_doc_lines(lines);
  }
  for (std::size_t i = h + 1; i < lines.size() && !lines[i].starts_with("##"); ++i) {
    if (lines[i].starts_with(prefix)) {
      lines[i] = bullet;
      return detail::join_doc_lines(lines);
    }
  }
  // A following heading puts the bullet directly before it; otherwise it goes after the last
  // bullet, or right below the section heading if there is none. In the starting text the two
  // headings are at indexes 4 and 6, so the first choice is inserted at 6.
  std::size_t at = h + 1;
  for (std::size_t i = h + 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("##")) {
      at = i;
      break;
    }
    if (lines[i].starts_with("- ")) at = i + 1;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), bullet);
  return detail::join_doc_lines(lines);
}

void record_choice_in_architecture_doc(const std::string& workspace, const std::string& label,
                                       const std::string& option, const std::optional<std::string>& rationale) {
  auto doc = detail::read_workspace_text(workspace, "ARCHITECTURE.md");
  // An existing document we cannot read must never be replaced by the starting text.
  if (doc.state == detail::FileState::Unreadable) return;
  // The view may point into doc, which has to stay alive until the merge is done.
  std::string_view base = doc.state == detail::FileState::Text ? std::string_view(doc.text) : kArchitectureDocStart;
  (void)platform::write_workspace_file(workspace, "ARCHITECTURE.md",
                                       architecture_doc_with_choice(base, label, option, rationale),
                                       {.at_link = platform::AtLink::Skip, .durable = true});
}

}  // namespace varnel::mission
