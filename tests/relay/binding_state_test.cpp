/*
 * Pins down two relay helpers: how a bind-until text becomes a number, and how the queue treats
 * frames and reconnects when full or closed.
 */
#include <gtest/gtest.h>

#include "relay/binding_state.hpp"
#include "relay/outbound.hpp"

namespace varnel::relay {
namespace {

TEST(BindUntil, ReadsOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* text;
    // Zero stands for unreadable text as well as overflow: 18446744073709551615 is the largest
    // 64-bit value, and one more gives 0.
    std::uint64_t want;
  } cases[] = {
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"12a", 0},
      {" 12", 0},
      {"+42", 42},
      {"1734000000000", 1734000000000ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"++1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bind_until(c.text), c.want) << '"' << c.text << '"';
}

TEST(RelayQueue, DropsFramesPastItsCapacityButKeepsReconnects) {
  RelayQueue q(2);
  q.push(RelayCommand{json{{"type", "a"}}});
  q.push(RelayCommand{json{{"type", "b"}}});
  q.push(RelayCommand{json{{"type", "c"}}});
  q.push(RelayCommand::reconnect());
  // Two frames fill the queue and c is dropped, but the reconnect still gets in, making three.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(0))->frame->at("type"), "a");
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(0))->frame->at("type"), "b");
  EXPECT_TRUE(q.pop_for(std::chrono::milliseconds(0))->is_reconnect());
  EXPECT_FALSE(q.pop_for(std::chrono::milliseconds(1)).has_value());
  q.close();
  // After close even a reconnect is ignored.
  q.push(RelayCommand::reconnect());
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace varnel::relay
