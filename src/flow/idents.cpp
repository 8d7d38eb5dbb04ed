// Identifiers, secret-looking keys, default environment declarations and the template
// scan shared by the validator, the normaliser and the environment needs of a step.
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "flow/checks.hpp"

namespace varnel::flow {

namespace {
// Plain ranges, since std::isalpha depends on the locale and is undefined for the negative char
// values UTF-8 bytes can have.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string spaced(std::string_view key) {
  std::string s(key);
  for (auto& c : s)
    if (c == '_') c = ' ';
  return s;
}

// Unicode white space at `p`, and its length in bytes.
std::size_t space_len(std::string_view t, std::size_t p) {
  if (p >= t.size()) return 0;
  std::size_t q = p;
  char32_t c = utf8::decode(t, q);
  return utf8::is_whitespace(c) ? q - p : 0;
}
// Ends because space_len gives 0 both at the end of the text and at the first character that is
// not white space.
std::size_t skip_spaces(std::string_view t, std::size_t p) {
  while (std::size_t n = space_len(t, p)) p += n;
  return p;
}
}  // namespace

bool is_identifier(std::string_view s) {
  // Digits may follow but not lead, so a1 passes while 1a and the empty text fail; template_refs
  // takes keys of this same shape.
  if (s.empty() || !(ascii_alpha(s[0]) || s[0] == '_')) return false;
  for (char c : s.substr(1))
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '_')) return false;
  return true;
}

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

std::string sanitize_ident(std::string_view s) {
  std::string out;
  std::size_t p = 0;
  while (p < s.size()) {
    char32_t c = utf8::decode(s, p);
    if (c < 0x80 && (ascii_alpha(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '_')) {
      out += ascii_lower(static_cast<char>(c));
    } else if (utf8::is_whitespace(c) || c == '-' || c == '.' || c == '/' || c == '\\') {
      // A run of separators collapses to one underscore, while underscores in the text are copied
      // one by one: "a - b" gives a_b and "a__b" stays. Characters that fit neither branch are
      // dropped.
      if (out.empty() || out.back() != '_') out += '_';
    }
  }
  auto b = out.find_first_not_of('_');
  if (b == std::string::npos)
    out.clear();
  else
    out = out.substr(b, out.find_last_not_of('_') - b + 1);
  // The cut comes before the digit prefix, so 48 characters that start with a digit end up as 50.
  if (out.size() > 48) out.resize(48);
  if (out.empty()) return "flow";
  if (ascii_digit(out[0])) out = "f_" + out;
  return out;
}

bool looks_secret_key(std::string_view key) {
  std::string up(key);
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Matches anywhere in the upper-cased key, so api_key counts as secret and so does monkey.
  return contains_any(up, {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASS", "COOKIE"});
}

FlowEnvDecl default_env_decl(std::string_view key) {
  return FlowEnvDecl{std::string(key), spaced(key), looks_secret_key(key),
                     "Enter " + std::string(key) + ", then continue this step."};
}

FlowEnvDecl flow_env_decl_for_key(const VrFlow& f, std::string_view key) {
  // The first declaration of a key wins; an undeclared key still gets a label and a prompt from
  // default_env_decl.
  for (const auto& d : f.env)
    if (d.key == key) return d;
  return default_env_decl(key);
}

// Each entry carries the half-open byte range of its whole placeholder: "{{ inputs.a }}" alone
// gives key a and the range 0 to 14. Entries are in text order and do not overlap, since the
// search resumes behind each match.
std::vector<TemplateRef> template_refs(std::string_view t) {
  std::vector<TemplateRef> out;
  std::size_t p = 0;
  while ((p = t.find("{{", p)) != std::string_view::npos) {
    std::size_t q = skip_spaces(t, p + 2);
    bool hit = false;
    static const std::pair<std::string_view, TemplateRef::Kind> spaces[] = {
        {"inputs.", TemplateRef::Input}, {"vars.", TemplateRef::Var}, {"env.", TemplateRef::Env}};
    for (const auto& [ns, kind] : spaces) {
      if (t.substr(q, ns.size()) != ns) continue;
      std::size_t k = q + ns.size(), e = k;
      if (e < t.size() && (ascii_alpha(t[e]) || t[e] == '_')) {
        ++e;
        while (e < t.size() && (ascii_alpha(t[e]) || ascii_digit(t[e]) || t[e] == '_')) ++e;
        std::size_t close = skip_spaces(t, e);
        if (t.substr(close, 2) == "}}") {
          out.push_back({kind, std::string(t.substr(k, e - k)), p, close + 2});
          p = close + 2;
          hit = true;
        }
      }
      break;
    }
    if (!hit && t.substr(q, 4) == "llm:") {
      // The prompt runs to the first "}}", so it cannot itself hold a closed placeholder.
      std::size_t close = t.find("}}", q + 4);
      if (close != std::string_view::npos) {
        out.push_back({TemplateRef::Llm, std::string(utf8::trim(t.substr(q + 4, close - q - 4))), p, close + 2});
        p = close + 2;
        hit = true;
      }
    }
    // Moves on by one byte only, so "{{{inputs.a}}" still matches from its second brace.
    if (!hit) ++p;
  }
  return out;
}

void visit_json_strings(const json& v, const std::function<void(const std::string&)>& f) {
  if (v.is_string()) {
    f(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    // Goes through array elements and object values depth first; object keys are not passed on.
    for (const auto& e : v) visit_json_strings(e, f);
  }
}

}  // namespace varnel::flow
