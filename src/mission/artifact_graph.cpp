/*
 * Builds a node for a file touched by a tool, links it to an earlier file it probably came from,
 * and renders the links as an indented tree. A link is looked for first in the call's arguments,
 * then by equal name stem, and the search runs from the back of the list, so later nodes win. The
 * renderer groups nodes by parent path and prints the roots with their descendants, then whatever
 * was not reached. Separately, the created and modified nodes decide which kind of output the turn
 * produced.
 */
#include "mission/artifact_graph.hpp"

#include <fmt/format.h>

#include <sstream>

#include "core/hash.hpp"
#include "platform/regular_file.hpp"

namespace varnel::mission {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at the first dot: "out/report.min.js" gives "report", and ".env" gives an empty stem.
std::string_view stem(std::string_view path) {
  auto name = file_name(path);
  return name.substr(0, name.find('.'));
}

// Hashes the size as eight little-endian bytes followed by the content; a size of 258 starts with
// the bytes 2, 1. A file that cannot be opened or read gives 0.
std::uint64_t content_hash(const std::string& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return 0;
  auto read = platform::read_whole(*file);
  if (!read) return 0;
  const std::string& bytes = *read;
  std::string data(8, '\0');
  std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  data += bytes;
  return hash::siphash13(data);
}

}  // namespace

std::string_view artifact_kind(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared, so a file named just "json" has kind json. The
  // comparison is case-sensitive.
  const auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::initializer_list<std::string_view> exts;
    std::string_view kind;
  };
  for (const auto& r :
       {Row{{"json"}, "json"}, Row{{"htm", "html"}, "html"}, Row{{"py"}, "py"}, Row{{"ppt", "pptx"}, "pptx"},
        Row{{"pdf"}, "pdf"}, Row{{"png", "jpg", "jpeg", "gif", "svg", "webp"}, "image"}, Row{{"css"}, "css"},
        Row{{"csv"}, "csv"}, Row{{"js", "jsx"}, "javascript"}, Row{{"ts", "tsx"}, "typescript"}, Row{{"rs"}, "rust"},
        Row{{"sh", "bash"}, "shell"}, Row{{"md"}, "markdown"}})
    for (auto e : r.exts)
      if (e == ext) return r.kind;
  return "other";
}

ArtifactNode classify_artifact_path(std::string path, std::string_view action, std::uint32_t iteration,
                                    const std::vector<ArtifactNode>& earlier, const std::optional<json>& arguments) {
  return classify_artifact_path(std::move(path), action, iteration, earlier, arguments ? &*arguments : nullptr);
}

ArtifactNode classify_artifact_path(std::string path, std::string_view action, std::uint32_t iteration,
                                    const std::vector<ArtifactNode>& earlier, const json* arguments) {
  ArtifactNode node;
  node.kind = std::string(artifact_kind(path));
  if (arguments) {
    // Written out only when an earlier artifact could be named in it, and once: an
    // edit's arguments may be megabytes.
    std::optional<std::string> mentioned;
    for (auto it = earlier.rbegin(); it != earlier.rend() && !node.derived_from; ++it) {
      // An earlier node for the same file is no source, or a file edited twice could derive from
      // itself.
      if (it->path == path) continue;
      if (!mentioned) mentioned = lower(arguments->dump());
      if (mentioned->find(lower(std::string(file_name(it->path)))) != std::string::npos) node.derived_from = it->path;
    }
  }
  // This is a view into path, so path may be moved only after its last use below. An empty stem is
  // skipped, or ".env" and ".gitignore" would be linked.
  const auto own_stem = stem(path);
  if (!node.derived_from && !own_stem.empty())
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
      if (it->path != path && stem(it->path) == own_stem) {
        node.derived_from = it->path;
        break;
      }
  node.content_hash = content_hash(path);
  node.action = std::string(action);
  node.iteration = iteration;
  node.path = std::move(path);
  return node;
}

std::vector<std::string> render_artifact_graph_entry(const std::vector<ArtifactNode>& artifacts,
                                                     const std::map<std::string, std::vector<std::size_t>>& children,
                                                     std::size_t index, std::size_t depth,
                                                     std::set<std::size_t>& visited) {
  // The depth test comes first, so a node cut off at depth 51 is not marked visited and the second
  // pass of render_artifact_graph can still print it. The visited test ends cycles: if a is read,
  // b is made from a, and a is then modified from b, the children of path a lead to b again, which
  // is already printed.
  if (depth > 50 || !visited.insert(index).second) return {};
  const auto& n = artifacts[index];
  const char* marker = n.action == "created"    ? "🆕"
                       : n.action == "modified" ? "✏️"
                       : n.action == "verified" ? "✅"
                                                : "📖";
  std::string prefix;
  if (depth > 0) {
    for (std::size_t i = 1; i < depth; ++i) prefix += "  ";
    prefix += "└─ ";
  }
  std::string suffix = n.derived_from ? fmt::format(" ← {}", file_name(*n.derived_from)) : "";
  std::vector<std::string> lines{
      fmt::format("{}{} `{}` [{}] — {} (iter {}){}", prefix, marker, n.path, n.kind, n.action, n.iteration, suffix)};
  // Children are keyed by path, not index: when two nodes share a path, the first one printed
  // takes the children.
  if (auto it = children.find(n.path); it != children.end())
    for (auto child : it->second) {
      auto sub = render_artifact_graph_entry(artifacts, children, child, depth + 1, visited);
      lines.insert(lines.end(), sub.begin(), sub.end());
    }
  return lines;
}

std::string render_artifact_graph(const std::vector<ArtifactNode>& artifacts) {
  if (artifacts.empty()) return {};
  std::map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < artifacts.size(); ++i)
    if (artifacts[i].derived_from) children[*artifacts[i].derived_from].push_back(i);
  std::set<std::size_t> visited;
  std::vector<std::string> lines{"[ARTIFACT GRAPH — files involved in this task]:"};
  auto add = [&](std::vector<std::string> more) { lines.insert(lines.end(), more.begin(), more.end()); };
  for (std::size_t i = 0; i < artifacts.size(); ++i)
    if (!artifacts[i].derived_from) add(render_artifact_graph_entry(artifacts, children, i, 0, visited));
  // Nodes left over here have a parent path that is not in the list, lie in a cycle no root leads
  // to, or were cut off by the depth limit. They start at depth 1, so they keep the connector.
  for (std::size_t i = 0; i < artifacts.size(); ++i)
    if (artifacts[i].derived_from && !visited.contains(i))
      add(render_artifact_graph_entry(artifacts, children, i, 1, visited));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

OutputClassification classify_output(const std::vector<ArtifactNode>& artifacts) {
  std::vector<const ArtifactNode*> made;
  for (const auto& a : artifacts)
    if (a.action == "created" || a.action == "modified") made.push_back(&a);
  auto any = [&](auto pred) {
    for (const auto* a : made)
      if (pred(*a)) return true;
    return false;
  };
  auto ext_in = [](const ArtifactNode& a, std::initializer_list<std::string_view> exts) {
    const auto dot = a.path.rfind('.');
    // Lowercased here, unlike in artifact_kind, so "Report.DOCX" counts as a document; a path
    // without a dot matches nothing.
    const std::string ext = lower(dot == std::string::npos ? std::string() : a.path.substr(dot + 1));
    for (auto e : exts)
      if (ext == e) return true;
    return false;
  };
  // The order of the checks decides mixed results: a script and the chart image it produced give
  // Image, and a page with a docx beside it gives Web.
  if (any([](const ArtifactNode& a) { return a.kind == "html" || a.kind == "css" || a.kind == "javascript"; }))
    return {OutputClassification::Web, ""};
  if (any([&](const ArtifactNode& a) { return ext_in(a, {"doc", "docx", "pages"}); }))
    return {OutputClassification::Document, "Pages"};
  if (any([&](const ArtifactNode& a) { return ext_in(a, {"xls", "xlsx", "numbers"}); }))
    return {OutputClassification::Document, "Numbers"};
  if (any([&](const ArtifactNode& a) { return ext_in(a, {"key", "keynote"}) || a.kind == "pptx"; }))
    return {OutputClassification::Document, "Keynote"};
  if (any([](const ArtifactNode& a) { return a.kind == "image"; })) return {OutputClassification::Image, ""};
  if (any([](const ArtifactNode& a) { return a.kind == "py" || a.kind == "rust" || a.kind == "typescript"; }))
    return {OutputClassification::Code, ""};
  return {};
}

std::string debug_text(const OutputClassification& c) {
  switch (c.kind) {
    case OutputClassification::Web:
      return "Web";
    case OutputClassification::Document:
      return fmt::format("Document(\"{}\")", c.application);
    case OutputClassification::Image:
      return "Image";
    case OutputClassification::Code:
      return "Code";
    // None shares the final return, which also covers a value outside the enumerators.
    case OutputClassification::None:
      break;
  }
  return "None";
}

}  // namespace varnel::mission
