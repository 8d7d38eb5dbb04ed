// JSON types: `ojson` keeps keys in insertion order (records), `json` sorts them
// (wire bodies and generic objects).
#pragma once
// A guard macro too: the precompiled header can come from a compiler cache shared with
// another checkout, where this file has another path, which `#pragma once` takes for
// another file.
#ifndef VARNEL_CORE_JSON_HPP
#define VARNEL_CORE_JSON_HPP
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The JSON types' code is compiled once, in json.cpp and json_ordered.cpp. Without these
// declarations every unit that parses, dumps or walks a document emits its own copy of the
// library's parser, serializer and iterators, half or more of a typical unit's object code.

// The mutable iterator's conversions from the const one do not compile, so it is
// instantiated member by member rather than whole.
#define VARNEL_JSON_ITERATOR(EXTERN, J, I)                        \
  EXTERN template I::iter_impl(J*) noexcept;                      \
  EXTERN template void I::set_begin() noexcept;                   \
  EXTERN template void I::set_end() noexcept;                     \
  EXTERN template J& I::operator*() const;                        \
  EXTERN template J* I::operator->() const;                       \
  EXTERN template I& I::operator++();                             \
  EXTERN template I I::operator++(int)&;                          \
  EXTERN template bool I::operator==<I, nullptr>(const I&) const; \
  EXTERN template bool I::operator!=<I, nullptr>(const I&) const; \
  EXTERN template const std::string& I::key() const;              \
  EXTERN template J& I::value() const;

#define VARNEL_JSON_INSTANCES(EXTERN, ARGS, J)                                                              \
  EXTERN template class nlohmann::basic_json<ARGS>;                                                         \
  EXTERN template class std::vector<J>;                                                                     \
  EXTERN template class nlohmann::detail::serializer<J>;                                                    \
  VARNEL_JSON_ITERATOR(EXTERN, J, nlohmann::detail::iter_impl<J>)                                           \
  EXTERN template class nlohmann::detail::iter_impl<const J>;                                               \
  EXTERN template class nlohmann::detail::iteration_proxy<nlohmann::detail::iter_impl<J>>;                  \
  EXTERN template class nlohmann::detail::iteration_proxy<nlohmann::detail::iter_impl<const J>>;            \
  EXTERN template class nlohmann::detail::iteration_proxy_value<nlohmann::detail::iter_impl<J>>;            \
  EXTERN template class nlohmann::detail::iteration_proxy_value<nlohmann::detail::iter_impl<const J>>;      \
  EXTERN template class nlohmann::detail::json_ref<J>;                                                      \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<J>;                                           \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<J>;                                  \
  EXTERN template class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  EXTERN template class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<const char*>>; \
  EXTERN template class nlohmann::detail::lexer<                                                            \
      J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                            \
  EXTERN template class nlohmann::detail::parser<                                                           \
      J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                            \
  EXTERN template class nlohmann::detail::lexer<J, nlohmann::detail::input_stream_adapter>;                 \
  EXTERN template class nlohmann::detail::parser<J, nlohmann::detail::input_stream_adapter>;

VARNEL_JSON_INSTANCES(extern, , nlohmann::json)
VARNEL_JSON_INSTANCES(extern, nlohmann::ordered_map, nlohmann::ordered_json)
extern template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;
extern template class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
extern template class nlohmann::detail::output_string_adapter<char, std::string>;
extern template class nlohmann::detail::output_stream_adapter<char>;

namespace varnel {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Re-orders a record into sorted-key form (and back) without losing values. Out of line:
// an inline body here would have every unit instantiate the parse templates it calls.
json to_sorted(const ojson& j);
ojson to_ordered(const json& j);
}  // namespace varnel

#endif  // VARNEL_CORE_JSON_HPP
