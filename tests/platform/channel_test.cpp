/*
 * Checks two channels that pass values between threads: one that holds a single value for good,
 * and one that hands a stream of messages to several receivers, each with a bounded backlog.
 * Copies of a channel captured by a thread share its state, so a send there wakes a wait here.
 * Waits end with a value, or with nothing on timeout or cancel.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOnceAcrossThreads) {
  OneShot<std::string> ch;
  // The lambda sends through its own copy, yet the wait on the original gets the value.
  std::thread sender([ch] { EXPECT_TRUE(ch.send("first")); });
  EXPECT_EQ(ch.wait(10s), "first");
  sender.join();
  EXPECT_FALSE(ch.send("second"));
  EXPECT_EQ(ch.try_get(), "first");
  EXPECT_EQ(ch.wait(0ms), "first");  // every waiter sees the one value
}

TEST(OneShot, TimesOutAndWakesOnCancel) {
  OneShot<int> ch;
  EXPECT_EQ(ch.wait(1ms), std::nullopt);
  CancelToken t;
  std::thread canceller([t] {
    std::this_thread::sleep_for(10ms);
    t.cancel();
  });
  EXPECT_EQ(ch.wait(10s, t), std::nullopt);
  // Joined before the guard is set, so the token is surely cancelled by then.
  canceller.join();
  // The current token is the default: a wait inside a cancelled scope returns at once.
  CurrentTokenGuard g(t);
  EXPECT_EQ(ch.wait(10s), std::nullopt);
}

// With room for 3, sending 1 to 5 pushes out 1 and 2: the first read gives 3 and the lag count is
// 2.
TEST(Broadcast, LaggingReceiverSkipsTheOldest) {
  Broadcast<int> ch(3);
  auto rx = ch.subscribe();
  for (int i = 1; i <= 5; ++i) ch.send(i);
  EXPECT_EQ(rx.recv(0ms), 3);
  EXPECT_EQ(rx.lagged(), 2u);
  EXPECT_EQ(rx.recv(0ms), 4);
  EXPECT_EQ(rx.recv(0ms), 5);
  EXPECT_EQ(rx.recv(1ms), std::nullopt);
}

TEST(Broadcast, LateSubscriberMissesEarlierMessagesAndEachReceiverGetsAll) {
  Broadcast<int> ch(8);
  auto early = ch.subscribe();
  ch.send(1);
  auto late = ch.subscribe();
  ch.send(2);
  EXPECT_EQ(early.recv(0ms), 1);
  EXPECT_EQ(early.recv(0ms), 2);
  EXPECT_EQ(late.recv(0ms), 2);
  EXPECT_EQ(late.lagged(), 0u);
}

TEST(Broadcast, ZeroCapacityStillDeliversTheNewest) {
  Broadcast<int> ch(0);
  auto rx = ch.subscribe();
  ch.send(7);
  EXPECT_EQ(rx.recv(0ms), 7);
}

TEST(Broadcast, RecvWakesForASendAndForCancel) {
  Broadcast<std::string> ch(4);
  auto rx = ch.subscribe();
  std::thread sender([ch] {
    std::this_thread::sleep_for(10ms);
    ch.send("hello");
  });
  EXPECT_EQ(rx.recv(10s), "hello");
  sender.join();
  CancelToken t;
  std::thread canceller([t] {
    std::this_thread::sleep_for(10ms);
    t.cancel();
  });
  EXPECT_EQ(rx.recv(10s, t), std::nullopt);
  canceller.join();
}

}  // namespace
}  // namespace varnel::platform
