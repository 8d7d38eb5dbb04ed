// The two flow writers: one JSON emitter, compact or indented by two spaces, fields in
// their declared order, floats in their shortest round-trip form ("120.0", "1e30").
#include <charconv>
#include <cmath>

#include "core/json_text.hpp"
#include "flow/document.hpp"

namespace varnel::flow {

namespace {

// Takes the shortest digits from to_chars and places the decimal point itself. 120 gives digits
// "12" and kk = 3, hence "120.0"; 12.5 gives "125" and kk = 2, hence "12.5"; 0.001 gives "1" and
// kk = -2, hence "0.001".
void put_double(std::string& out, double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // signbit also sees the sign of negative zero, which comes out as "-0.0"; a comparison with 0
  // would lose it.
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // The exponent text carries a sign and leading zeros, such as "+02", which atoi reads as 2.
  int e10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  const int kk = e10 + 1;  // digits before the decimal point
  // Whole numbers: ".0" keeps them floats when read back. The limit of 16 puts 1e15 in plain form
  // and 1e16 in exponent form.
  if (kk >= len && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// Appends to out as it walks the value. value is a template so that the same code serves json and
// ojson, and object members come out in the container's own order.
class Emitter {
 public:
  explicit Emitter(bool pretty) : pretty_(pretty) {}
  std::string out;

  template <class J>
  void value(const J& v) {
    using T = typename J::value_t;
    switch (v.type()) {
      case T::null:
        out += "null";
        break;
      case T::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case T::number_unsigned:
        out += std::to_string(v.template get<std::uint64_t>());
        break;
      case T::number_integer:
        out += std::to_string(v.template get<std::int64_t>());
        break;
      case T::number_float:
        put_double(out, v.template get<double>());
        break;
      case T::string:
        json_text::append_string(out, v.template get_ref<const std::string&>());
        break;
      case T::array: {
        // Empty containers return early, so that even the indented form keeps "[]" and "{}" on one
        // line.
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        ++level_;
        bool first = true;
        for (const auto& e : v) {
          sep(first);
          value(e);
        }
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --level_;
        newline();
        out += ']';
        break;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        ++level_;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          sep(first);
          json_text::append_string(out, it.key());
          out += pretty_ ? ": " : ":";
          value(it.value());
        }
        --level_;
        newline();
        out += '}';
        break;
      }
      // Binary and discarded values have no JSON form.
      default:
        out += "null";
    }
  }

 private:
  // The comma belongs to the element before, so it precedes each element but the first and none
  // trails at the end.
  void sep(bool& first) {
    if (!first) out += ',';
    first = false;
    newline();
  }
  void newline() {
    if (!pretty_) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level_) * 2, ' ');
  }
  bool pretty_;
  int level_ = 0;
};

// An absent text is written as null and an empty one as "", so the two stay distinct.
ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// ojson keeps insertion order, so the order of these assignments is the order of the fields in the
// output.
ojson flow_value(const VrFlow& f) {
  ojson o = ojson::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["description"] = f.description;
  o["version"] = f.version;
  ojson inputs = ojson::array();
  // A braced list of pairs that each start with a string becomes an object, not an array of
  // arrays.
  for (const auto& i : f.inputs)
    inputs.push_back(
        ojson{{"key", i.key}, {"label", i.label}, {"required", i.required}, {"default", opt_text(i.default_value)}});
  o["inputs"] = std::move(inputs);
  ojson env = ojson::array();
  for (const auto& e : f.env)
    env.push_back(ojson{{"key", e.key}, {"label", e.label}, {"secret", e.secret}, {"ask", e.ask}});
  o["env"] = std::move(env);
  ojson steps = ojson::array();
  for (const auto& s : f.steps) {
    ojson st = ojson::object();
    st["id"] = s.id;
    st["label"] = s.label;
    st["tool"] = s.tool;
    st["args"] = ojson(s.args);
    st["output"] = ojson{{"key", s.output.key}, {"extract", s.output.extract}, {"schema", opt_text(s.output.schema)}};
    st["gate"] = s.gate;
    st["on_error"] = s.on_error;
    st["ask"] = s.ask;
    st["needs"] = s.needs;
    // Absent coordinates leave their keys out instead of writing null.
    if (s.x) st["x"] = *s.x;
    if (s.y) st["y"] = *s.y;
    steps.push_back(std::move(st));
  }
  o["steps"] = std::move(steps);
  // The key is left out when there is no list: an empty array would read back as a flow without
  // edges instead of a chain.
  if (f.edges) {
    ojson edges = ojson::array();
    for (const auto& e : *f.edges) edges.push_back(ojson{{"from", e.from}, {"to", e.to}});
    o["edges"] = std::move(edges);
  }
  return o;
}

}  // namespace

std::string flow_to_pretty_json(const VrFlow& f) {
  Emitter e(true);
  e.value(flow_value(f));
  // out is a member, so without the move the return would copy the text.
  return std::move(e.out);
}

std::string flow_to_json(const VrFlow& f) {
  Emitter e(false);
  e.value(flow_value(f));
  return std::move(e.out);
}

std::string compact_json(const json& v) {
  Emitter e(false);
  e.value(v);
  return std::move(e.out);
}

}  // namespace varnel::flow
