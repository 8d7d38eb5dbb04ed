// The phone's frames as records: each kind lists its members once, and read_frame reads
// them the way the phone's frames are read. A text member counts only when it is a JSON
// string (missing, null or any other type is the empty text, or nothing for an optional
// one), a number only when it is a JSON number and a flag only when it is a JSON boolean
// (else false); a frame that is not an object reads as all empty.
#pragma once
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::relay {

// What every frame carries: its type and, for an action, the action's name.
struct FrameHead {
  std::string type, action;
};
VARNEL_RECORD(FrameHead, field("type", &T::type), field("action", &T::action))

struct ReadFileFrame {
  std::string task_id, path;
};
VARNEL_RECORD(ReadFileFrame, field("task_id", &T::task_id), field("path", &T::path))

struct CreateTaskFrame {
  std::string goal;
};
VARNEL_RECORD(CreateTaskFrame, field("goal", &T::goal))

// send_message and approve_plan: `feedback` wins over `content` when it is a string.
struct MessageFrame {
  std::string task_id;
  std::optional<std::string> feedback;
  std::string content;
};
VARNEL_RECORD(MessageFrame, field("task_id", &T::task_id), field("feedback", &T::feedback),
              field("content", &T::content))

struct BrowseFrame {
  std::string path;
};
VARNEL_RECORD(BrowseFrame, field("path", &T::path))

struct CreateDirectoryFrame {
  std::string parent_path, name;
};
VARNEL_RECORD(CreateDirectoryFrame, field("parent_path", &T::parent_path), field("name", &T::name))

struct DecisionFrame {
  std::string decision_id, chosen_option;
  std::optional<std::string> chosen_by, rationale;
};
VARNEL_RECORD(DecisionFrame, field("decision_id", &T::decision_id), field("chosen_option", &T::chosen_option),
              field("chosen_by", &T::chosen_by), field("rationale", &T::rationale))

// The Mossel actions: a feed page's cursor, a post's id and a comment's body.
struct MosselFrame {
  std::optional<std::string> cursor;
  std::string post_id, body;
};
VARNEL_RECORD(MosselFrame, field("cursor", &T::cursor), field("post_id", &T::post_id), field("body", &T::body))

// mossel_share: the picture as Base64 (a data URL's tail too), and how it is posted.
struct SharePhotoFrame {
  std::string caption;
  std::optional<std::string> image_base64, filename;
  std::optional<double> price;
  bool use_ai = false;
};
VARNEL_RECORD(SharePhotoFrame, field("caption", &T::caption), field("image_base64", &T::image_base64),
              field("filename", &T::filename), field("price", &T::price), field("use_ai", &T::use_ai))

struct BindRequestFrame {
  std::string device_id, access_token, name;
};
VARNEL_RECORD(BindRequestFrame, field("device_id", &T::device_id), field("access_token", &T::access_token),
              field("name", &T::name))

struct BindConfirmFrame {
  std::string device_id;
};
VARNEL_RECORD(BindConfirmFrame, field("device_id", &T::device_id))

// A frame is read by the one reader of a peer's arguments, with the members a frame has.
template <fields::Described T>
T read_frame(const json& frame) {
  fields::for_each_field<T>([](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>> ||
                      std::is_same_v<M, std::optional<double>> || std::is_same_v<M, bool>,
                  "a frame member is read as text, a number or a flag");
  });
  return protocol::read_arg_record<T>(frame);
}

}  // namespace varnel::relay
