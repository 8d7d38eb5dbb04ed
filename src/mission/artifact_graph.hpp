// The artifact graph of a mission turn: every file a tool read, created or modified,
// with its kind, the artifact it was derived from and a content hash, and the text
// rendering the model sees. The list belongs to one turn; classify reads the file.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace varnel::mission {

struct ArtifactNode {
  std::string path;
  std::string action;
  std::string kind;
  std::optional<std::string> derived_from;
  std::uint64_t content_hash = 0;
  std::uint32_t iteration = 0;
};

struct OutputClassification {
  enum Kind { Web, Document, Image, Code, None } kind = None;
  std::string application;  // for Document: "Pages", "Numbers" or "Keynote"
};
std::string debug_text(const OutputClassification& c);  // Web, Document("Pages"), ...
OutputClassification classify_output(const std::vector<ArtifactNode>& artifacts);

std::string_view artifact_kind(std::string_view path);
ArtifactNode classify_artifact_path(std::string path, std::string_view action, std::uint32_t iteration,
                                    const std::vector<ArtifactNode>& earlier, const std::optional<json>& arguments);
// The same on the call's own arguments, read in place (null: none).
ArtifactNode classify_artifact_path(std::string path, std::string_view action, std::uint32_t iteration,
                                    const std::vector<ArtifactNode>& earlier, const json* arguments);
std::vector<std::string> render_artifact_graph_entry(const std::vector<ArtifactNode>& artifacts,
                                                     const std::map<std::string, std::vector<std::size_t>>& children,
                                                     std::size_t index, std::size_t depth,
                                                     std::set<std::size_t>& visited);
// The whole block, or the empty text for no artifacts.
std::string render_artifact_graph(const std::vector<ArtifactNode>& artifacts);

}  // namespace varnel::mission
