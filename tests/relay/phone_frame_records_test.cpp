#include <gtest/gtest.h>

#include "relay/phone_frames.hpp"

namespace varnel::relay {
namespace {

// A member is text only when it is a JSON string: every other value reads as empty (or as
// nothing for an optional member), and a frame that is no object reads as all empty.
TEST(PhoneFrameRecords, MembersReadAsTextOnlyWhenTheyAreStrings) {
  struct Case {
    json frame;
    std::string decision_id, chosen_option;
    std::optional<std::string> chosen_by;
  };
  const Case cases[] = {
      {{{"decision_id", "d1"}, {"chosen_option", "a"}, {"chosen_by", "me"}}, "d1", "a", "me"},
      {{{"decision_id", 7}, {"chosen_option", nullptr}, {"chosen_by", false}}, "", "", std::nullopt},
      {{{"decision_id", {{"id", "d1"}}}, {"chosen_option", json::array({"a"})}}, "", "", std::nullopt},
      {{{"decision_id", ""}, {"chosen_by", ""}}, "", "", ""},
      {json::object(), "", "", std::nullopt},
      {json::array({"decision_id", "d1"}), "", "", std::nullopt},
      {json("decision_id"), "", "", std::nullopt},
      {json(nullptr), "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = read_frame<DecisionFrame>(c.frame);
    EXPECT_EQ(f.decision_id, c.decision_id) << c.frame;
    EXPECT_EQ(f.chosen_option, c.chosen_option) << c.frame;
    EXPECT_EQ(f.chosen_by, c.chosen_by) << c.frame;
    EXPECT_FALSE(f.rationale.has_value()) << c.frame;
  }
}

TEST(PhoneFrameRecords, TheHeadAndAMessageReadTheirOwnKeysOnly) {
  const json frame{{"type", "action"}, {"action", "send_message"},
                   {"task_id", "t1"},  {"content", "hi"},
                   {"feedback", 3},    {"extra", "x"}};
  const auto head = read_frame<FrameHead>(frame);
  EXPECT_EQ(head.type, "action");
  EXPECT_EQ(head.action, "send_message");
  const auto m = read_frame<MessageFrame>(frame);
  EXPECT_EQ(m.task_id, "t1");
  EXPECT_EQ(m.content, "hi");
  EXPECT_FALSE(m.feedback.has_value());  // not a string: the content is the message
  EXPECT_EQ(read_frame<ReadFileFrame>(frame).path, "");
}

// A number counts only when it is a JSON number, a flag only when it is a JSON boolean.
TEST(PhoneFrameRecords, NumbersAndFlagsReadOnlyWhenTheyAreOfTheirType) {
  struct Case {
    json frame;
    std::optional<double> price;
    bool use_ai;
  };
  const Case cases[] = {
      {{{"price", 12.5}, {"use_ai", true}}, 12.5, true},
      {{{"price", 3}, {"use_ai", false}}, 3.0, false},
      {{{"price", "12.5"}, {"use_ai", "true"}}, std::nullopt, false},
      {{{"price", nullptr}, {"use_ai", 1}}, std::nullopt, false},
      {{{"price", true}, {"use_ai", json::array({true})}}, std::nullopt, false},
      {json::array({12.5, true}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto f = read_frame<SharePhotoFrame>(c.frame);
    EXPECT_EQ(f.price, c.price) << c.frame;
    EXPECT_EQ(f.use_ai, c.use_ai) << c.frame;
  }
}

}  // namespace
}  // namespace varnel::relay
