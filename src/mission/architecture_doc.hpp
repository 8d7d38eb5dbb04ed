// The project's ARCHITECTURE.md: each settled choice becomes one bullet under
// "## Global Constraints" (one per decision label). Touches no table and takes no lock;
// called after the choice is stored and the database lock released.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace varnel::mission {

// The text a new document starts from (seven lines, 151 bytes).
extern const std::string_view kArchitectureDocStart;

// Adds or replaces the label's bullet. A document that exists but cannot be read is
// left as it is; write failures are dropped.
void record_choice_in_architecture_doc(const std::string& workspace, const std::string& label,
                                       const std::string& option, const std::optional<std::string>& rationale);

// The document text after recording the choice (the pure part of the routine).
std::string architecture_doc_with_choice(std::string_view doc, const std::string& label, const std::string& option,
                                         const std::optional<std::string>& rationale);

}  // namespace varnel::mission
