// Checks and completion of flow documents: identifiers, the template scan, the step
// order and edges, the validator's list of problems and the normaliser that fills what
// an author may leave out. Pure functions on caller-owned values, any thread.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/document.hpp"
#include "flow/flow_tools.hpp"

namespace varnel::flow {

bool is_identifier(std::string_view s);
bool is_blank(std::string_view s);  // nothing left after trimming Unicode white space
std::string sanitize_ident(std::string_view s);
bool looks_secret_key(std::string_view key);
FlowEnvDecl default_env_decl(std::string_view key);
FlowEnvDecl flow_env_decl_for_key(const VrFlow& f, std::string_view key);

struct TemplateRef {
  enum Kind { Input, Var, Env, Llm } kind;
  std::string text;                // the key, or the trimmed prompt
  std::size_t begin = 0, end = 0;  // byte span of the whole template
};
std::vector<TemplateRef> template_refs(std::string_view text);
// Strings of a value: array elements in order, object member values in key order.
void visit_json_strings(const json& v, const std::function<void(const std::string&)>& f);

using Edge = std::pair<std::string, std::string>;
Result<std::vector<Edge>> check_flow_edges(const VrFlow& f);
Result<std::vector<std::size_t>> order_flow_steps(const VrFlow& f);
std::optional<std::size_t> next_step_index(const VrFlow& f, std::size_t current);

std::set<std::string> upstream_output_keys(const std::string& step,
                                           const std::map<std::string, std::vector<std::string>>& preds,
                                           const std::map<std::string, std::string>& out_keys,
                                           std::map<std::string, std::set<std::string>>& memo,
                                           std::set<std::string>& visiting);

// Every problem, in rule order; no names in `tools` switch the unknown-tool rule off.
std::vector<std::string> validate_flow(const VrFlow& f, const FlowTools& tools);
void normalize_flow(VrFlow& f);

}  // namespace varnel::flow
