/*
 * Stores the values that a flow's steps read as env, by workspace and flow, and works out which
 * are still lacking. The listing and the check before a step both read through load_flow_env, so a
 * value that is blank or cannot be unprotected counts as absent in both. The listing reports
 * whether a key is filled, not its value.
 */
#include "flow/env.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/sop_home.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

Status flow_env_set(const store::DbState& db, const SecretProtector& box, const std::string& flow_id,
                    const std::string& key, const std::string& value, const std::optional<std::string>& label,
                    std::optional<bool> secret) {
  if (!is_identifier(key)) return fail("env key must be an identifier");
  const auto ws = flow_workspace_key();
  if (is_blank(flow_id)) return fail("flow id is required");
  // A blank value means removal: saving "  " deletes the row. The checks above come first, so
  // clearing needs a valid key and flow id too.
  if (is_blank(value)) return store::delete_flow_env(db, ws, flow_id, key);
  // An explicit flag wins over the guess from the key's name, in both directions.
  const bool is_secret = secret.value_or(looks_secret_key(key));
  const std::string shown = label && !is_blank(*label) ? *label : default_env_decl(key).label;
  std::string stored = value;
  if (is_secret) {
    // A secret is never written in clear: without a key to protect it, nothing is stored.
    auto p = box.protect(value);
    if (!p) return fail("cannot protect the secret value");
    stored = std::move(*p);
  }
  return store::upsert_flow_env(db, ws, flow_id, key, stored, is_secret, shown);
}

std::map<std::string, std::string> load_flow_env(const store::DbState& db, const SecretProtector& box,
                                                 const std::string& workspace, const std::string& flow_id) {
  std::map<std::string, std::string> out;
  for (auto& row : store::flow_env_rows(db, workspace, flow_id)) {
    std::optional<std::string> v = row.secret ? box.unprotect(row.value) : std::optional<std::string>(row.value);
    // A secret that cannot be unprotected is left out without an error, so its key shows as
    // unfilled and can be entered again.
    if (v && !is_blank(*v)) out[row.key] = std::move(*v);
  }
  return out;
}

std::vector<FlowEnvListItem> flow_env_list(const store::DbState& db, const SecretProtector& box,
                                           const std::string& flow_id, const std::optional<std::string>& flow_path) {
  auto stored = load_flow_env(db, box, flow_workspace_key(), flow_id);
  std::vector<FlowEnvDecl> decls;
  if (flow_path)
    if (auto f = load_flow(*flow_path)) decls = f->env;
  // Declared keys keep the document's order and stored ones it lacks follow in key order. With A
  // and B declared and B and C stored, the list is A unfilled, B filled, C filled.
  for (const auto& [k, v] : stored)
    if (std::none_of(decls.begin(), decls.end(), [&](const FlowEnvDecl& d) { return d.key == k; }))
      decls.push_back(default_env_decl(k));
  std::vector<FlowEnvListItem> out;
  for (auto& d : decls) {
    // Must be read before the next line moves the key away.
    bool filled = stored.count(d.key) > 0;
    out.push_back({std::move(d.key), std::move(d.label), d.secret, std::move(d.ask), filled});
  }
  return out;
}

std::vector<FlowEnvDecl> needed_env_for_step(const store::DbState& db, const SecretProtector& box,
                                             const std::string& workspace, const std::string& flow_id,
                                             const VrFlow& flow, const FlowStep& step) {
  auto stored = load_flow_env(db, box, workspace, flow_id);
  // Keys named in needs come first, then env templates found in the arguments, without repeating a
  // key. With needs A, arguments "{{env.B}}/{{env.A}}" and A stored, only B is returned.
  std::vector<std::string> keys = step.needs;
  visit_json_strings(step.args, [&](const std::string& s) {
    for (const auto& r : template_refs(s))
      if (r.kind == TemplateRef::Env && std::find(keys.begin(), keys.end(), r.text) == keys.end())
        keys.push_back(r.text);
  });
  std::vector<FlowEnvDecl> out;
  for (const auto& k : keys)
    if (!stored.count(k)) out.push_back(flow_env_decl_for_key(flow, k));
  return out;
}

}  // namespace varnel::flow
