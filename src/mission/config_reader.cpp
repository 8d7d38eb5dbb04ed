// Reading a configuration text into ProjectConfig. The text is parsed into a small tree
// that keeps repeated keys (nlohmann's own values drop them), and each record is then
// read under its rules: unknown keys skipped, a repeated known key an error, the array
// form of a record, and the untagged permission rules.
#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <vector>

#include "ipc/call.hpp"
#include "mission/project_config.hpp"
#include "core/json_depth.hpp"

namespace varnel::mission {
namespace {

struct Member;

struct Node {
  enum Kind { Scalar, Array, Object } kind = Scalar;
  json scalar;  // for Scalar
  std::vector<Node> items;
  // Not a std::pair: a pair of a type still being defined is ill-formed, and clang says so.
  std::vector<Member> members;

  json shape() const {
    if (kind == Array) return json::array();
    if (kind == Object) return json::object();
    return scalar;
  }
};

struct Member {
  std::string first;
  Node second;
};

Node scalar(json v) {
  Node n;
  n.scalar = std::move(v);
  return n;
}

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  Node root;
  std::string error;

  bool null() override { return add(scalar(nullptr)); }
  bool boolean(bool v) override { return add(scalar(v)); }
  bool number_integer(number_integer_t v) override { return add(scalar(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(scalar(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(scalar(v)); }
  bool string(string_t& v) override { return add(scalar(std::move(v))); }
  bool binary(binary_t&) override { return add(scalar(nullptr)); }
  bool start_object(std::size_t) override { return open(Node::Object); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep kind, line and column.
    if (auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string::npos)
      what.erase(0, end + 2);
    error = std::move(what);
    return false;
  }

 private:
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(key_), std::move(n));
    return &parent->members.back().second;
  }
  bool add(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind k) {
    // The tree is freed recursively: nothing past the outside-JSON bound becomes a node.
    if (stack_.size() >= kJsonDepthLimit) {
      error = fmt::format("nested deeper than {} levels", kJsonDepthLimit);
      return false;
    }
    Node n;
    n.kind = k;
    // A parent's vectors do not grow while this child is open, so the pointer holds.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
  std::string key_;
};

std::string invalid_type(const Node& n, std::string_view expected) { return ipc::type_mismatch(n.shape(), expected); }
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string duplicate(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

Status read_string(const Node& n, std::string& out) {
  if (n.kind != Node::Scalar || !n.scalar.is_string()) return fail(invalid_type(n, "a string"));
  out = n.scalar.get<std::string>();
  return {};
}

Status read_bool(const Node& n, bool& out) {
  if (n.kind != Node::Scalar || !n.scalar.is_boolean()) return fail(invalid_type(n, "a boolean"));
  out = n.scalar.get<bool>();
  return {};
}

Status read_strings(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Array) return fail(invalid_type(n, "a sequence"));
  out.clear();
  for (const auto& item : n.items) VR_CHECK(read_string(item, out.emplace_back()));
  return {};
}

Status read_string_map(const Node& n, std::map<std::string, std::string>& out) {
  if (n.kind != Node::Object) return fail(invalid_type(n, "a map"));
  out.clear();
  for (const auto& [k, v] : n.members) VR_CHECK(read_string(v, out[k]));
  return {};
}

Status read_timeout(const Node& n, std::optional<std::uint64_t>& out) {
  if (n.kind == Node::Scalar && n.scalar.is_null()) {
    out.reset();
    return {};
  }
  if (n.kind != Node::Scalar) return fail(invalid_type(n, "u64"));
  auto v = ipc::decode_value(n.scalar, ipc::Tag<std::uint64_t>{});
  if (!v) return fail(v.error());
  out = *v;
  return {};
}

// One field of a record: its key, whether the array form may leave it out, and its reader.
template <class R>
struct Field {
  std::string_view key;
  bool optional_in_array;
  Status (*read)(const Node&, R&);
};

// Reads a record given as an object (repeated known keys fail, unknown keys skipped)
// or as an array of its fields' values in declaration order.
template <class R, std::size_t N>
Status read_record(const Node& n, R& out, std::string_view name, const Field<R> (&fields)[N],
                   std::string_view required_key = {}) {
  if (n.kind == Node::Object) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : n.members) {
      for (const auto& f : fields) {
        if (f.key != k) continue;
        if (!seen.insert(f.key).second) return fail(duplicate(k));
        VR_CHECK(f.read(v, out));
      }
    }
    if (!required_key.empty() && !seen.contains(required_key))
      return fail(fmt::format("missing field `{}`", required_key));
    return {};
  }
  if (n.kind == Node::Array) {
    const auto expected = fmt::format("struct {} with {} element{}", name, N, N == 1 ? "" : "s");
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n.items.size()) {
        VR_CHECK(fields[i].read(n.items[i], out));
      } else if (!fields[i].optional_in_array) {
        return fail(invalid_length(n.items.size(), expected));
      }
    }
    if (n.items.size() > N) return fail(invalid_length(n.items.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(n, fmt::format("struct {}", name)));
}

const Field<McpServerConfig> kMcpFields[] = {
    {"type", false, [](const Node& n, McpServerConfig& m) { return read_string(n, m.type); }},
    {"command", true, [](const Node& n, McpServerConfig& m) { return read_strings(n, m.command); }},
    {"url", true, [](const Node& n, McpServerConfig& m) { return read_string(n, m.url); }},
    {"enabled", true, [](const Node& n, McpServerConfig& m) { return read_bool(n, m.enabled); }},
    {"environment", true, [](const Node& n, McpServerConfig& m) { return read_string_map(n, m.environment); }},
    {"headers", true, [](const Node& n, McpServerConfig& m) { return read_string_map(n, m.headers); }},
    {"timeout", false, [](const Node& n, McpServerConfig& m) { return read_timeout(n, m.timeout); }},
};

Status read_mcp_server(const Node& n, McpServerConfig& out) {
  out = McpServerConfig{};
  // In the object form only `type` is required; an absent timeout is simply none.
  return read_record(n, out, "McpServerConfig", kMcpFields, n.kind == Node::Object ? "type" : "");
}

Status read_mcp(const Node& n, std::map<std::string, McpServerConfig>& out) {
  if (n.kind != Node::Object) return fail(invalid_type(n, "a map"));
  out.clear();
  for (const auto& [k, v] : n.members) VR_CHECK(read_mcp_server(v, out[k]));
  return {};
}

std::optional<PermissionAction> action_of(const Node& n) {
  auto named = [](std::string_view s) { return enum_value<PermissionAction>(kPermissionActions, s); };
  if (n.kind == Node::Scalar && n.scalar.is_string()) return named(n.scalar.get_ref<const std::string&>());
  // The enum's map form: exactly one variant name with a null value.
  if (n.kind == Node::Object && n.members.size() == 1 && n.members[0].second.kind == Node::Scalar &&
      n.members[0].second.scalar.is_null())
    return named(n.members[0].first);
  return std::nullopt;
}

// Untagged: an action first, then a pattern table of actions.
Status read_rule(const Node& n, PermissionRule& out) {
  if (auto a = action_of(n)) {
    out = PermissionRule{false, *a, {}};
    return {};
  }
  if (n.kind == Node::Object) {
    PermissionRule table{true, PermissionAction::Allow, {}};
    bool all_actions = true;
    for (const auto& [pattern, v] : n.members) {
      auto a = action_of(v);
      if (!a) {
        all_actions = false;
        break;
      }
      table.patterns[pattern] = *a;  // a repeated pattern replaces the earlier one
    }
    if (all_actions) {
      out = std::move(table);
      return {};
    }
  }
  return fail("data did not match any variant of untagged enum PermissionRule");
}

Status read_permission(const Node& n, PermissionConfig& out) {
  if (n.kind != Node::Object) return fail(invalid_type(n, "struct PermissionConfig"));
  out = PermissionConfig{};
  for (const auto& [k, v] : n.members) VR_CHECK(read_rule(v, out.rules[k]));  // later entries replace earlier ones
  return {};
}

const Field<SkillsConfig> kSkillsFields[] = {
    {"paths", true, [](const Node& n, SkillsConfig& s) { return read_strings(n, s.paths); }},
};

#define VR_FLAG(name)                                                                \
  {                                                                                  \
#name, true, [](const Node& n, FeatureFlags& f) { return read_bool(n, f.name); } \
  }
const Field<FeatureFlags> kFeatureFields[] = {
    VR_FLAG(mutation_receipts_v2), VR_FLAG(turn_diff_v2),           VR_FLAG(session_approval_v2),
    VR_FLAG(compaction_v2),        VR_FLAG(agents_hierarchy_v2),    VR_FLAG(delegation_manifest_v2),
    VR_FLAG(seatbelt_shadow),      VR_FLAG(seatbelt_shell_enforce),
};
#undef VR_FLAG

const Field<ProjectConfig> kConfigFields[] = {
    {"mcp", true, [](const Node& n, ProjectConfig& c) { return read_mcp(n, c.mcp); }},
    {"permission", true, [](const Node& n, ProjectConfig& c) { return read_permission(n, c.permission); }},
    {"skills", true,
     [](const Node& n, ProjectConfig& c) { return read_record(n, c.skills, "SkillsConfig", kSkillsFields); }},
    {"features", true,
     [](const Node& n, ProjectConfig& c) { return read_record(n, c.features, "FeatureFlags", kFeatureFields); }},
};

}  // namespace

Result<ProjectConfig> parse_project_config(std::string_view text) {
  // The file format has no byte-order mark (the parser would skip one silently).
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at line 1, column 1: unexpected byte-order mark");
  TreeBuilder tree;
  if (!json::sax_parse(text, &tree)) return fail(tree.error.empty() ? std::string("invalid JSON") : tree.error);
  ProjectConfig cfg;
  VR_CHECK(read_record(tree.root, cfg, "ProjectConfig", kConfigFields));
  return cfg;
}

}  // namespace varnel::mission
