/*
 * Looks for CJK ideographs in the texts of a task tree and turns a mode name into its enum value.
 * The search covers one flat array of nodes and stops at the first hit; parts of an unexpected
 * JSON type are skipped, not reported.
 */
#include "mission/task_tree.hpp"

#include "core/utf8.hpp"

namespace varnel::mission {

namespace {

bool has_cjk(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  std::size_t pos = 0;
  while (pos < s.size()) {
    // decode moves `pos` forward, which is what ends the loop. The range holds 中 (U+4E2D) but not
    // kana such as あ (U+3042).
    const char32_t c = utf8::decode(s, pos);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

}  // namespace

bool tree_has_cjk_text(const json& nodes) {
  if (!nodes.is_array()) return false;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    if (auto l = n.find("label"); l != n.end() && has_cjk(*l)) return true;
    auto choices = n.find("choices");
    if (choices == n.end() || !choices->is_object()) continue;
    if (auto q = choices->find("question"); q != choices->end() && has_cjk(*q)) return true;
    auto options = choices->find("options");
    if (options == choices->end() || !options->is_array()) continue;
    for (const auto& o : *options)
      if (o.is_object())
        if (auto name = o.find("name"); name != o.end() && has_cjk(*name)) return true;
  }
  return false;
}

std::optional<DeconstructionMode> parse_deconstruction_mode(std::string_view mode) {
  // " Spawn " becomes "spawn" and gives SpawnCluster. An empty or unknown name gives nullopt,
  // which leaves the fallback to the caller.
  std::string m(utf8::trim(mode));
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m == "bootstrap") return DeconstructionMode::Bootstrap;
  if (m == "spawn" || m == "spawn_cluster") return DeconstructionMode::SpawnCluster;
  if (m == "graft") return DeconstructionMode::Graft;
  if (m == "replace" || m == "replace_subtree") return DeconstructionMode::ReplaceSubtree;
  return std::nullopt;
}

}  // namespace varnel::mission
