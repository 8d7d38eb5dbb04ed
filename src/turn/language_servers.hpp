// The language servers of a turn, as the turn holds them: started by the language-server
// subsystem (src/lsp) for one workspace folder, asked by the tool road and the dispatch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::turn {

// One diagnostic of a synchronised document.
struct LspDiagnostic {
  std::string severity;  // "error", "warning", "info", "hint"
  std::string message;
  std::int64_t line = 0;  // as the server reports it
  std::optional<std::string> tag;
};

// A document's path and the text to check.
struct LspText {
  std::string path;
  std::string text;
};

class LspSession {
 public:
  virtual ~LspSession() = default;
  // Opens or updates the document and returns the diagnostics its server publishes for
  // that text; nullopt when its server published none within the wait (the file is
  // unchecked, not clean), an empty list when no server serves it.
  virtual std::optional<std::vector<LspDiagnostic>> sync_document(const std::string& path, const std::string& text) {
    (void)path, (void)text;
    return std::vector<LspDiagnostic>{};
  }
  // The same for several documents, in their order. Servers that can take them all
  // before any report is awaited check them side by side, within one wait.
  virtual std::vector<std::optional<std::vector<LspDiagnostic>>> sync_documents(const std::vector<LspText>& docs) {
    std::vector<std::optional<std::vector<LspDiagnostic>>> out;
    for (const auto& d : docs) out.push_back(sync_document(d.path, d.text));
    return out;
  }
  // The text of one language-server tool call; none: these servers answer no tools.
  virtual std::optional<std::string> tool_text(const std::string& name, const json& args) {
    (void)name, (void)args;
    return std::nullopt;
  }
  // Whether they were started for this workspace folder.
  virtual bool serves(const std::string& workspace) const {
    (void)workspace;
    return false;
  }
};

// What a file whose server published nothing within the wait is said to be.
inline std::string unchecked_file_text(const std::string& path) {
  return "⏳ No LSP diagnostics for " + path +
         " came in time: the language server has not checked it yet, so it may still have errors.";
}

}  // namespace varnel::turn
