// The validator, the normaliser and the run order of a flow's steps.
#include <algorithm>

#include "core/utf8.hpp"
#include "flow/checks.hpp"

namespace varnel::flow {

namespace {

// A tool that steers a mission rather than does work.
bool is_primitive(const FlowTools& tools, std::string_view tool) {
  return tools.traits(tool).kind == protocol::ToolKind::Control;
}

// Makes the label for declarations that normalize_flow adds or completes: "api_key" becomes "api
// key".
std::string spaced(std::string_view key) {
  std::string s(key);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Repeated references stay in the result, in the order the strings are visited, so callers that
// add declarations must drop duplicates themselves.
std::vector<TemplateRef> refs_of(const json& args) {
  std::vector<TemplateRef> out;
  visit_json_strings(args, [&](const std::string& s) {
    for (auto& r : template_refs(s)) out.push_back(std::move(r));
  });
  return out;
}

// Tries base, then base_2, base_3 and so on: with "fetch" and "fetch_2" taken it returns
// "fetch_3". The result is not added to taken; the caller must insert it before asking for the
// next name.
std::string unique(const std::string& base, const std::set<std::string>& taken) {
  if (!taken.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string c = base + "_" + std::to_string(n);
    if (!taken.count(c)) return c;
  }
}

// The output keys upstream of each step, as upstream_output_keys gives them, with each
// set a bit set over the flow's distinct keys and the walk kept on the heap: a long chain
// of steps costs neither copies of growing sets nor stack depth.
class Upstream {
 public:
  Upstream(const VrFlow& f, const std::vector<Edge>& edges) {
    for (const auto& s : f.steps)
      if (!s.output.key.empty() && !key_bit_.count(s.output.key)) key_bit_.emplace(s.output.key, key_bit_.size());
    // Rounds up to whole 64-bit words: 64 keys need one word, 65 need two, and a flow without
    // output keys gets empty bit sets.
    words_ = (key_bit_.size() + 63) / 64;
    for (const auto& s : f.steps) out_bit_[s.id] = s.output.key.empty() ? kNoBit : key_bit_[s.output.key];
    for (const auto& [from, to] : edges) preds_[to].push_back(from);
  }
  using Bits = std::vector<std::uint64_t>;

  // Depth-first walk over the predecessors, with a Frame in place of each recursive call. The
  // returned reference points into memo_, whose map nodes do not move, so it stays valid while
  // later steps are looked up.
  const Bits& of(const std::string& step) {
    if (auto m = memo_.find(step); m != memo_.end()) return m->second;
    struct Frame {
      std::string step;
      std::size_t next = 0;
      Bits acc;
    };
    std::vector<Frame> stack;
    visiting_.insert(step);
    stack.push_back({step, 0, Bits(words_)});
    while (!stack.empty()) {
      auto& top = stack.back();
      const auto& preds = preds_[top.step];
      if (top.next < preds.size()) {
        // The name is copied and next advanced before anything is pushed, because push_back may
        // reallocate the stack and leave top dangling.
        const std::string p = preds[top.next++];
        // A predecessor's own key is added here, since its memoised set holds just what lies
        // upstream of it.
        if (auto b = out_bit_.find(p); b != out_bit_.end() && b->second != kNoBit) set(top.acc, b->second);
        if (auto m = memo_.find(p); m != memo_.end()) {
          merge(top.acc, m->second);
        } else if (visiting_.insert(p).second) {
          // Reached on the first meeting with p. If p is already on the stack the edges form a
          // cycle, and it adds nothing beyond its own key, which ends the walk.
          stack.push_back({p, 0, Bits(words_)});
        }
        continue;
      }
      Frame done = std::move(stack.back());
      stack.pop_back();
      visiting_.erase(done.step);
      // The parent takes the finished set before the next line moves it into the memo; in the
      // other order it would merge from a moved-from vector.
      if (!stack.empty()) merge(stack.back().acc, done.acc);
      memo_[done.step] = std::move(done.acc);
    }
    return memo_[step];
  }
  // A key that no step produces has no bit and gives false before bits is indexed. Bit 70, for
  // example, is bit 6 of word 1.
  bool has(const Bits& bits, const std::string& key) const {
    auto k = key_bit_.find(key);
    return k != key_bit_.end() && (bits[k->second / 64] >> (k->second % 64) & 1);
  }

 private:
  // Marks a step whose output key is empty, so that it is not mistaken for bit 0.
  static constexpr std::size_t kNoBit = static_cast<std::size_t>(-1);
  // The one must be 64 bits wide: shifting a plain int by up to 63 would be undefined.
  static void set(Bits& b, std::size_t i) { b[i / 64] |= std::uint64_t{1} << (i % 64); }
  static void merge(Bits& into, const Bits& from) {
    for (std::size_t w = 0; w < into.size(); ++w) into[w] |= from[w];
  }
  std::map<std::string, std::size_t> key_bit_;
  std::size_t words_ = 0;
  std::map<std::string, std::size_t> out_bit_;
  std::map<std::string, std::vector<std::string>> preds_;
  std::map<std::string, Bits> memo_;
  std::set<std::string> visiting_;
};

}  // namespace

// Without an edge list the steps form a chain in their listed order: a, b, c give a→b and b→c. A
// list that is present but empty means no edges at all. An explicit list is checked in order and
// the first bad edge ends the check; repeated edges are passed through.
Result<std::vector<Edge>> check_flow_edges(const VrFlow& f) {
  std::vector<Edge> out;
  if (!f.edges) {
    // Written as i + 1 < size because size() - 1 would wrap around for a flow without steps.
    for (std::size_t i = 0; i + 1 < f.steps.size(); ++i) out.emplace_back(f.steps[i].id, f.steps[i + 1].id);
    return out;
  }
  std::set<std::string_view> ids;
  for (const auto& s : f.steps) ids.insert(s.id);
  auto has_step = [&](const std::string& id) { return ids.count(id) > 0; };
  for (const auto& e : *f.edges) {
    if (is_blank(e.from) || is_blank(e.to)) return fail("edge is missing from/to");
    if (!has_step(e.from)) return fail("edge from unknown step '" + e.from + "'");
    if (!has_step(e.to)) return fail("edge to unknown step '" + e.to + "'");
    if (e.from == e.to) return fail("self-edge on '" + e.from + "'");
    out.emplace_back(e.from, e.to);
  }
  return out;
}

// Kahn's algorithm: a step becomes ready once its last predecessor has been placed. The ready set
// is sorted, so among ready steps the lowest index goes first and the result is deterministic.
// With three steps and the single edge 2→0, steps 1 and 2 start ready and the order is 1, 2, 0.
Result<std::vector<std::size_t>> order_flow_steps(const VrFlow& f) {
  const std::size_t n = f.steps.size();
  if (n == 0) return std::vector<std::size_t>{};
  std::map<std::string, std::size_t> pos;
  for (std::size_t i = 0; i < n; ++i)
    if (!f.steps[i].id.empty()) pos[f.steps[i].id] = i;
  VR_TRY(edges, check_flow_edges(f));
  // Sets rather than lists, so that an edge given twice counts once in remaining.
  std::vector<std::set<std::size_t>> succ(n), pred(n);
  for (const auto& [from, to] : edges) {
    auto a = pos.find(from), b = pos.find(to);
    // Steps with an empty id are not in pos; the implied chain can still name them, and those
    // edges are skipped.
    if (a == pos.end() || b == pos.end()) continue;
    succ[a->second].insert(b->second);
    pred[b->second].insert(a->second);
  }
  std::vector<std::size_t> remaining(n);
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    remaining[i] = pred[i].size();
    if (remaining[i] == 0) ready.insert(i);
  }
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    std::size_t i = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(i);
    for (std::size_t s : succ[i]) {
      // The count is unsigned, so decrementing it at zero would wrap to a huge value.
      if (remaining[s] == 0) continue;
      if (--remaining[s] == 0) ready.insert(s);
    }
  }
  // Steps on a cycle, and those behind one, never reach zero and so never enter order.
  if (order.size() != n) return fail("flow edges contain a cycle");
  return order;
}

// Both current and the result are indices into f.steps, not positions in the run order. With the
// order 1, 2, 0 the step after 2 is 0, and 0 has none. An invalid flow, an index that is not in
// the order and the last step all give nullopt.
std::optional<std::size_t> next_step_index(const VrFlow& f, std::size_t current) {
  auto order = order_flow_steps(f);
  if (!order) return std::nullopt;
  auto it = std::find(order->begin(), order->end(), current);
  if (it == order->end() || it + 1 == order->end()) return std::nullopt;
  return *(it + 1);
}

// For a chain a→b→c with keys x, y, z the result for c is x and y; the step's own key is left out.
// The caller shares memo between calls on the same graph, and visiting holds the steps of the
// current recursion path.
std::set<std::string> upstream_output_keys(const std::string& step,
                                           const std::map<std::string, std::vector<std::string>>& preds,
                                           const std::map<std::string, std::string>& out_keys,
                                           std::map<std::string, std::set<std::string>>& memo,
                                           std::set<std::string>& visiting) {
  if (auto m = memo.find(step); m != memo.end()) return m->second;
  // A step met again on its own path closes a cycle; the empty result is not memoised, since the
  // outer call is still collecting the real one.
  if (!visiting.insert(step).second) return {};
  std::set<std::string> acc;
  if (auto p = preds.find(step); p != preds.end()) {
    for (const auto& pr : p->second) {
      if (auto k = out_keys.find(pr); k != out_keys.end() && !k->second.empty()) acc.insert(k->second);
      auto up = upstream_output_keys(pr, preds, out_keys, memo, visiting);
      acc.insert(up.begin(), up.end());
    }
  }
  visiting.erase(step);
  memo[step] = acc;
  return acc;
}

// Gathers the problems instead of stopping at the first; an empty result means the flow passed.
// The first pass over the steps checks each one by itself, the second checks references, which
// need the edges.
std::vector<std::string> validate_flow(const VrFlow& f, const FlowTools& tools) {
  std::vector<std::string> out;
  if (is_blank(f.id)) out.push_back("flow.id is required");
  if (is_blank(f.name)) out.push_back("flow.name is required");
  if (f.steps.empty()) out.push_back("flow.steps must not be empty");

  // Seeded with the reserved name, so args may refer to it without a declaration, while declaring
  // it is an error.
  std::set<std::string> inputs{"workspace"};
  std::set<std::string> declared;
  for (const auto& in : f.inputs) {
    if (!is_identifier(in.key))
      out.push_back("input key '" + in.key + "' is not a valid identifier");
    else if (in.key == "workspace")
      out.push_back("input key 'workspace' is reserved");
    else if (!declared.insert(in.key).second)
      out.push_back("duplicate input key '" + in.key + "'");
    else
      inputs.insert(in.key);
  }

  std::set<std::string> ids, keys;
  for (std::size_t i = 0; i < f.steps.size(); ++i) {
    const auto& s = f.steps[i];
    const std::string label = "step[" + std::to_string(i) + "]";
    // An invalid id is not put into ids, so several blank ids are reported as invalid and not also
    // as duplicates.
    if (!is_identifier(s.id))
      out.push_back(label + ": id must be a valid identifier");
    else if (!ids.insert(s.id).second)
      out.push_back(label + ": duplicate step id '" + s.id + "'");
    // One message per tool at most. The control check comes before the unknown check, and an empty
    // list of names turns the latter off.
    if (is_blank(s.tool))
      out.push_back(label + ": tool is required");
    else if (is_primitive(tools, s.tool))
      out.push_back(label + ": tool '" + s.tool + "' is an orchestration primitive and cannot be used in a flow");
    else if (!tools.names().empty() && !tools.names().count(s.tool))
      out.push_back(label + ": unknown tool '" + s.tool + "'");
    auto policy = utf8::trim(s.on_error);
    if (policy != "ask" && policy != "abort" && policy != "continue")
      out.push_back(label + ": on_error must be ask, abort, or continue");
    if (!is_identifier(s.output.key))
      out.push_back(label + ": output.key must be a valid identifier");
    else if (!keys.insert(s.output.key).second)
      out.push_back(label + ": duplicate output.key '" + s.output.key + "'");
    auto extract = utf8::trim(s.output.extract);
    if (extract != "raw" && extract != "llm") out.push_back(label + ": output.extract must be raw or llm");
  }

  auto edges = check_flow_edges(f);
  if (!edges) {
    out.push_back(edges.error());
  } else if (auto order = order_flow_steps(f); !order) {
    out.push_back(order.error());
  }

  // If the edges were rejected, nothing counts as upstream and each Var reference is reported as
  // well.
  Upstream upstream(f, edges ? *edges : std::vector<Edge>{});
  for (std::size_t i = 0; i < f.steps.size(); ++i) {
    const auto& s = f.steps[i];
    const std::string label = "step[" + std::to_string(i) + "]";
    const auto& avail = upstream.of(s.id);
    for (const auto& r : refs_of(s.args)) {
      if (r.kind == TemplateRef::Input && !inputs.count(r.text))
        out.push_back(label + ": args reference undefined input '" + r.text + "'");
      else if (r.kind == TemplateRef::Var && !upstream.has(avail, r.text))
        out.push_back(label + ": args reference 'vars." + r.text + "' before it is produced");
      else if (r.kind == TemplateRef::Llm && is_blank(r.text))
        out.push_back(label + ": empty {{llm:}} slot");
    }
  }
  return out;
}

// Fills gaps in place. Ids are settled first, because labels, output keys and the edge filter are
// derived from them.
void normalize_flow(VrFlow& f) {
  if (!is_identifier(f.id)) f.id = sanitize_ident(f.id);
  if (f.version == 0) f.version = 1;
  std::set<std::string> ids, keys;
  for (std::size_t i = 0; i < f.steps.size(); ++i) {
    auto& s = f.steps[i];
    if (!is_identifier(s.id)) {
      // A third step with a blank id becomes "step_3", or "step_3_2" if an earlier step has that
      // name. An id that is already valid is left as it is, even when repeated, for validate_flow
      // to report.
      std::string base = is_blank(s.id) ? "step_" + std::to_string(i + 1) : sanitize_ident(s.id);
      s.id = unique(base, ids);
    }
    ids.insert(s.id);
    if (is_blank(s.label)) s.label = is_blank(s.tool) ? s.id : s.tool;
    if (s.args.is_null()) s.args = json::object();
    if (!is_identifier(s.output.key)) s.output.key = unique(s.id + "_out", keys);
    keys.insert(s.output.key);
    if (is_blank(s.output.extract)) s.output.extract = "raw";
    if (is_blank(s.on_error)) s.on_error = std::string(kDefaultOnError);
  }
  // An absent list stays absent and keeps meaning a chain. A list whose edges are all dropped
  // stays present but empty, which means no edges.
  if (f.edges) {
    std::vector<FlowEdge> kept;
    for (auto& e : *f.edges)
      if (e.from != e.to && ids.count(e.from) && ids.count(e.to)) kept.push_back(std::move(e));
    *f.edges = std::move(kept);
  }
  std::set<std::string> known_inputs{"workspace"};
  for (const auto& in : f.inputs) known_inputs.insert(in.key);
  // Inputs used in args but not declared are added once each, as required and without a default;
  // insert().second is true just for the first use.
  for (const auto& s : f.steps)
    for (const auto& r : refs_of(s.args))
      if (r.kind == TemplateRef::Input && known_inputs.insert(r.text).second)
        f.inputs.push_back(FlowInput{r.text, spaced(r.text), true, std::nullopt});

  std::set<std::string> env_keys;
  for (const auto& d : f.env) env_keys.insert(d.key);
  for (auto& d : f.env) {
    // The key is repaired first, since the label and the secret test read it. The test can turn
    // secret on but never off.
    if (!is_identifier(d.key)) d.key = sanitize_ident(d.key);
    if (is_blank(d.label)) d.label = spaced(d.key);
    if (looks_secret_key(d.key)) d.secret = true;
  }
  std::vector<std::string> added;
  for (const auto& s : f.steps) {
    // A need that is not an identifier is ignored, while keys referenced from args are taken as
    // written.
    for (const auto& k : s.needs)
      if (is_identifier(k) && env_keys.insert(k).second) added.push_back(k);
    for (const auto& r : refs_of(s.args))
      if (r.kind == TemplateRef::Env && env_keys.insert(r.text).second) added.push_back(r.text);
  }
  for (const auto& k : added) f.env.push_back(default_env_decl(k));
}

}  // namespace varnel::flow
