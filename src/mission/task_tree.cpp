#include "mission/task_tree.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "store/sqlite.hpp"

namespace varnel::mission {

bool task_node_exists(store::Connection& conn, const std::string& task_id, const std::string& node_id) {
  auto r = conn.query_opt("SELECT 1 FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                          [](const store::Row& row) { return row.i64(0); });
  return r && r->has_value();
}

std::int64_t count_task_nodes(store::Connection& conn, const std::string& task_id) {
  auto r = conn.query_one("SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1", {task_id},
                          [](const store::Row& row) { return row.i64(0); });
  return r ? *r : 0;
}

std::vector<std::string> collect_task_subtree(store::Connection& conn, const std::string& task_id,
                                                  const std::string& root_id) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  auto pairs = conn.query_list("SELECT id, parent_id FROM task_nodes WHERE task_id = ?1", {task_id},
                               [](const store::Row& r) -> Result<Pair> {
                                 VR_TRY(id, r.text(0));
                                 VR_TRY(parent, r.opt_text(1));
                                 return Pair{id, parent};
                               });
  std::vector<std::string> result;
  std::vector<std::string> stack{root_id};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (std::find(result.begin(), result.end(), id) != result.end()) continue;
    result.push_back(id);
    if (pairs)
      for (const auto& [child, parent] : *pairs)
        if (parent && *parent == id) stack.push_back(child);
  }
  return result;
}

bool reparent_creates_cycle(store::Connection& conn, const std::string& task_id, const std::string& child_id,
                      const std::string& new_parent_id) {
  if (new_parent_id == child_id) return true;
  std::string current = new_parent_id;
  for (int steps = 0;;) {
    if (current == child_id) return true;
    if (++steps > 10000) return true;
    auto r = conn.query_opt("SELECT parent_id FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, current},
                            [](const store::Row& row) { return row.opt_text(0); });
    if (!r || !*r || !**r) return false;
    current = std::move(***r);
  }
}

Result<std::int32_t> next_task_node_sequence(store::Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT COALESCE(MAX(sequence), -1) + 1 FROM task_nodes WHERE task_id = ?1", {task_id},
                        [](const store::Row& r) { return r.i32(0); });
}

std::vector<std::string> task_verify_commands(store::Connection& conn, const std::string& task_id) {
  auto r = conn.query_list(
      "SELECT DISTINCT verify_command FROM task_nodes WHERE task_id = ?1 AND verify_command IS NOT NULL AND "
      "verify_command != ''",
      {task_id}, [](const store::Row& row) { return row.text(0); });
  return r ? std::move(*r) : std::vector<std::string>{};
}

namespace {

bool has_cjk(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  std::size_t pos = 0;
  while (pos < s.size()) {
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
