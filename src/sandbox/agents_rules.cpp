#include "sandbox/agents_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/utf8.hpp"
#include "mission/goal_sizing.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/tool_traits.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxChain = 65;
constexpr std::size_t kBlockBytes = 3000;

bool inside(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  // A trailing separator of the root shows as one empty component.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Folders from the root down to the one nearest the target.
std::vector<fs::path> folder_chain(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path start = fs::is_directory(target, ec) ? target : target.has_parent_path() ? target.parent_path() : root;
  std::vector<fs::path> chain;
  fs::path cur = start;
  while (true) {
    chain.push_back(cur);
    if (chain.size() >= kMaxChain || cur == root) break;
    auto parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    if (!inside(parent, root)) {
      if (std::find(chain.begin(), chain.end(), root) == chain.end()) chain.push_back(root);
      break;
    }
    cur = parent;
  }
  std::reverse(chain.begin(), chain.end());
  if (chain.empty() || chain.front() != root) chain.insert(chain.begin(), root);
  return chain;
}

std::string block_for(const fs::path& root, std::string_view target_text) {
  fs::path given{std::string(target_text)};
  fs::path joined = given.is_absolute() ? given : root / given;
  // The existing part of a target that is not there yet is still resolved, so a new
  // file in a linked workspace gets the same folders as an existing one.
  std::error_code ec;
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec || target.empty()) target = joined;

  std::vector<std::string> sections;
  if (auto t = mission::read_trimmed_capped(root, ".varnel/AGENTS.md"))
    sections.push_back(fmt::format("── {} ──\n{}", ".varnel/AGENTS.md", *t));
  for (const auto& folder : folder_chain(root, target)) {
    std::string label = folder == root         ? "."
                        : inside(folder, root) ? text_of(folder.lexically_relative(root))
                                               : text_of(folder);
    // A folder of the workspace is read beneath its root, following only links that stay
    // beneath it; one outside it (a target's own) as a root of its own, the same way.
    const bool beneath = folder == root || inside(folder, root);
    const fs::path base = beneath ? root : folder;
    const std::string rel = folder == root || !beneath ? "" : folder.lexically_relative(root).generic_string() + "/";
    for (const char* name : {"AGENTS.md", "AGENTS.override.md"})
      if (auto t = mission::read_trimmed_capped(base, rel + name))
        sections.push_back(fmt::format("── {}/{} ──\n{}", label, name, *t));
  }
  if (sections.empty()) return {};
  auto file = given.filename().string();
  std::string shown = file.empty() || !utf8::valid(file) ? std::string(target_text) : file;
  std::string block = fmt::format(
      "[AGENTS.md applicable to {}]\nNearer overrides win. Priority still: platform safety > user request > these "
      "rules > soul > MEMORY.\n\n",
      shown);
  for (std::size_t i = 0; i < sections.size(); ++i) block += (i ? "\n\n" : "") + sections[i];
  if (block.size() > kBlockBytes) block = std::string(utf8::take(block, kBlockBytes)) + "\n…(AGENTS truncated)\n";
  return block;
}

}  // namespace

std::string resolve_target_path(std::string_view workspace, std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.is_absolute() && !workspace.empty()) return text_of(fs::path(std::string(workspace)) / p);
  return std::string(path);
}

std::vector<std::string> tool_call_target_paths(const protocol::ToolTraits& traits, const json& args,
                                                std::string_view workspace) {
  std::vector<std::string> out;
  if (!traits.edits_text) return out;  // a media output, say, is no target of the rules
  if (writes_named_file(traits)) {
    auto path = named_path(traits, args);
    if (!path.empty()) out.push_back(resolve_target_path(workspace, path));
  } else if (traits.patch_paths) {
    for (const auto& h : patch_headers(patch_text(traits, args))) out.push_back(resolve_target_path(workspace, h.path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string load_agents_md(std::string_view workspace, const std::vector<std::string>& targets) {
  if (workspace.empty()) return {};
  const fs::path root = canonical_or(fs::path(std::string(workspace)));
  std::vector<std::string> blocks;
  for (const auto& t : targets) {
    if (t.empty()) continue;
    auto block = block_for(root, t);
    if (!block.empty() && std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
  }
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n———\n\n" : "") + blocks[i];
  return out;
}

}  // namespace varnel::sandbox
