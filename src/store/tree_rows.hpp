// The members the task-tree and retrospective node records share, and the run of their
// field lists both show first (up to chosen_option); the rest of each list is the
// record's own. Internal to the store folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/fields.hpp"

namespace varnel::store::detail {

struct NodeFields {
  std::string id;
  std::string task_id;
  std::optional<std::string> parent_id;
  std::string label;
  std::optional<std::string> description;
  std::string node_type;
  std::string status;
  std::optional<std::string> choices_json;
  std::optional<std::string> chosen_option;
  std::optional<std::string> recommendation;
  std::optional<std::string> files_json;
  std::optional<std::string> verify_command;
  std::optional<std::string> user_preference;
  std::optional<std::string> chosen_by;
  std::optional<std::string> rationale;
  std::optional<std::string> result;
  std::int32_t sequence = 0;
  std::string created_at;
};

template <class T>
constexpr auto node_head_fields() {
  using fields::field;
  return std::tuple(field("id", &T::id), field("task_id", &T::task_id), field("parent_id", &T::parent_id),
                    field("label", &T::label), field("description", &T::description), field("node_type", &T::node_type),
                    field("status", &T::status), field("choices_json", &T::choices_json),
                    field("chosen_option", &T::chosen_option));
}

}  // namespace varnel::store::detail
