// The record rules shared by the two flow readers (file text and parsed value): field
// names and aliases, defaults, required fields, the object and array forms. A source
// supplies the syntax and how an error is placed. Internal to the flow folder.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "flow/document.hpp"

namespace varnel::flow::detail {

// The form a record was written in, as reported by `begin_record`: Object carries keyed fields in
// any order, Array carries bare values matched to the fields by position.
enum class Shape { Object, Array };

// One row of a record's table. Its place in the table matters too, since the array form reads
// element i with row i; moving a row changes what existing arrays mean.
template <class Src, class R>
struct FieldSpec {
  std::string_view name;
  std::string_view alias;  // empty when none
  bool required;
  Status (*read)(Src&, R&);
};

// Reads one record in either form into a default-built R, so a field that is left out keeps its
// default. The first error from the source or a field reader ends the read, and the partly filled
// record is dropped.
template <class Src, class R, std::size_t N>
Result<R> read_record(Src& s, std::string_view struct_name, const std::array<FieldSpec<Src, R>, N>& fields) {
  const std::string expected = "struct " + std::string(struct_name);
  VR_TRY(shape, s.begin_record(expected));
  R out{};
  if (shape == Shape::Array) {
    for (std::size_t i = 0; i < N; ++i) {
      VR_TRY(more, s.next_element());
      if (!more) {
        // The array stopped after i elements, which is fine as long as no remaining field is
        // required. For FlowEdge, `["a"]` stops at i = 1 with `to` required and gives "invalid
        // length 1, expected struct FlowEdge with 2 elements"; for FlowInput, `["k"]` passes and
        // the other three fields keep their defaults.
        for (std::size_t j = i; j < N; ++j)
          if (fields[j].required)
            return fail(s.here("invalid length " + std::to_string(i) + ", expected " + expected + " with " +
                               std::to_string(N) + " elements"));
        break;
      }
      VR_CHECK(fields[i].read(s, out));
    }
    // Reached after N elements or an early end. No element beyond N is asked for here, so a
    // surplus one is left for the source to deal with.
    VR_CHECK(s.end_array_record());
    return out;
  }
  std::array<bool, N> seen{};
  for (;;) {
    VR_TRY(key, s.next_key());
    if (!key) break;
    std::size_t hit = N;
    // Name and alias lead to the same index, so an edge holding both `from` and `source` fails as
    // a duplicate of `from`.
    for (std::size_t i = 0; i < N; ++i)
      if (*key == fields[i].name || (!fields[i].alias.empty() && *key == fields[i].alias)) hit = i;
    if (hit == N) {
      // An unknown key is not an error, but its value still has to be consumed, or the next
      // `next_key` would start in the middle of it.
      VR_CHECK(s.colon());
      VR_CHECK(s.skip_value());
      continue;
    }
    if (seen[hit]) return fail(s.here("duplicate field `" + std::string(fields[hit].name) + "`"));
    seen[hit] = true;
    VR_CHECK(s.colon());
    VR_CHECK(fields[hit].read(s, out));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return fail(s.here("missing field `" + std::string(fields[i].name) + "`"));
  VR_CHECK(s.end_object());
  return out;
}

template <class Src, class T, class F>
Result<std::vector<T>> read_list(Src& s, F elem) {
  VR_CHECK(s.begin_list());
  std::vector<T> out;
  for (;;) {
    VR_TRY(more, s.next_element());
    if (!more) break;
    VR_TRY(v, elem(s));
    out.push_back(std::move(v));
  }
  VR_CHECK(s.end_list());
  return out;
}

// Builds a captureless reader that relies on the names `Src` and `R` at the point of use, and on
// `s` inside `reader`. A reader with a comma in its template arguments needs its own parentheses,
// or the preprocessor splits it into extra macro arguments. The member is assigned only after the
// read has succeeded.
#define VR_FIELD(member, reader) \
  [](Src& s, R& r) -> Status {   \
    VR_TRY(v, reader);           \
    r.member = std::move(v);     \
    return {};                   \
  }

template <class Src>
Result<FlowOutput> read_output(Src& s) {
  using R = FlowOutput;
  static const std::array<FieldSpec<Src, R>, 3> f{{
      {"key", "", false, VR_FIELD(key, s.read_string())},
      {"extract", "", false, VR_FIELD(extract, s.read_string())},
      {"schema", "", false, VR_FIELD(schema, s.read_opt_string())},
  }};
  return read_record(s, "FlowOutput", f);
}

template <class Src>
Result<FlowInput> read_input(Src& s) {
  using R = FlowInput;
  static const std::array<FieldSpec<Src, R>, 4> f{{
      {"key", "", true, VR_FIELD(key, s.read_string())},
      {"label", "", false, VR_FIELD(label, s.read_string())},
      {"required", "", false, VR_FIELD(required, s.read_bool())},
      {"default", "", false, VR_FIELD(default_value, s.read_opt_string())},
  }};
  return read_record(s, "FlowInput", f);
}

template <class Src>
Result<FlowEnvDecl> read_env(Src& s) {
  using R = FlowEnvDecl;
  static const std::array<FieldSpec<Src, R>, 4> f{{
      {"key", "", true, VR_FIELD(key, s.read_string())},
      {"label", "", false, VR_FIELD(label, s.read_string())},
      {"secret", "", false, VR_FIELD(secret, s.read_bool())},
      {"ask", "", false, VR_FIELD(ask, s.read_string())},
  }};
  return read_record(s, "FlowEnvDecl", f);
}

template <class Src>
Result<FlowEdge> read_edge(Src& s) {
  using R = FlowEdge;
  static const std::array<FieldSpec<Src, R>, 2> f{{
      {"from", "source", true, VR_FIELD(from, s.read_string())},
      {"to", "target", true, VR_FIELD(to, s.read_string())},
  }};
  return read_record(s, "FlowEdge", f);
}

template <class Src>
Result<FlowStep> read_step(Src& s) {
  using R = FlowStep;
  // No field is required here, so `{}` reads as a step made of defaults.
  static const std::array<FieldSpec<Src, R>, 11> f{{
      {"id", "", false, VR_FIELD(id, s.read_string())},
      {"label", "", false, VR_FIELD(label, s.read_string())},
      {"tool", "", false, VR_FIELD(tool, s.read_string())},
      {"args", "", false, VR_FIELD(args, s.read_any())},
      {"output", "", false, VR_FIELD(output, read_output(s))},
      {"gate", "", false, VR_FIELD(gate, s.read_bool())},
      {"on_error", "", false, VR_FIELD(on_error, s.read_string())},
      {"ask", "", false, VR_FIELD(ask, s.read_string())},
      {"needs", "", false, VR_FIELD(needs, (read_list<Src, std::string>(s, [](Src& t) { return t.read_string(); })))},
      {"x", "", false, VR_FIELD(x, s.read_opt_f64())},
      {"y", "", false, VR_FIELD(y, s.read_opt_f64())},
  }};
  return read_record(s, "FlowStep", f);
}

// Keeps null apart from an empty list: null gives an optional without a value, `[]` gives a
// present but empty vector. The null test has to come first, because `read_list` goes straight to
// the start of a list.
template <class Src>
Result<std::optional<std::vector<FlowEdge>>> read_opt_edges(Src& s) {
  VR_TRY(is_null, s.take_null());
  if (is_null) return std::optional<std::vector<FlowEdge>>{};
  VR_TRY(v, (read_list<Src, FlowEdge>(s, [](Src& t) { return read_edge(t); })));
  return std::optional<std::vector<FlowEdge>>(std::move(v));
}

template <class Src>
Result<VrFlow> read_flow(Src& s) {
  using R = VrFlow;
  static const std::array<FieldSpec<Src, R>, 8> f{{
      {"id", "", false, VR_FIELD(id, s.read_string())},
      {"name", "", false, VR_FIELD(name, s.read_string())},
      {"description", "", false, VR_FIELD(description, s.read_string())},
      {"version", "", false, VR_FIELD(version, s.read_u32())},
      {"inputs", "", false, VR_FIELD(inputs, (read_list<Src, FlowInput>(s, [](Src& t) { return read_input(t); })))},
      {"env", "", false, VR_FIELD(env, (read_list<Src, FlowEnvDecl>(s, [](Src& t) { return read_env(t); })))},
      {"steps", "", false, VR_FIELD(steps, (read_list<Src, FlowStep>(s, [](Src& t) { return read_step(t); })))},
      {"edges", "", false, VR_FIELD(edges, read_opt_edges(s))},
  }};
  return read_record(s, "VrFlow", f);
}

#undef VR_FIELD

}  // namespace varnel::flow::detail
