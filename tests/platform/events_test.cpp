/*
 * Checks who hears an event, on which side of other events, and until when. A bus calls its
 * listeners in emission order, and an event emitted inside a listener waits until the current one
 * has reached the others. A bus built over another with an order can also hold its events back
 * while work set aside is still unsent, then release them in sequence. The tests record names in a
 * list and compare it as a whole, so a wrong order fails as surely as a lost event.
 */
#include "platform/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel::platform {
namespace {

TEST(EventBus, DeliversInOrderUntilTheHandleIsDropped) {
  EventBus bus;
  std::vector<std::string> seen;
  auto h = bus.subscribe([&](const std::string& n, const ojson& p) { seen.push_back(n + ":" + p.dump()); });
  bus.emit("a", ojson{{"x", 1}});
  bus.emit("b", nullptr);
  h.reset();
  bus.emit("c", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:{\"x\":1}", "b:null"}));
}

// While the aside is unsent, "mine-1", the queued call and "mine-2" are held in that order. The
// plain bus is not held, and direct() gets round the order, so "theirs" goes out ahead of them.
// The echo comes from hearing "mine-1", so it precedes "follow-up".
TEST(EventBus, EmitsThroughAnOrderGoOutAfterWhatIsAsideInOrder) {
  EventBus bus;
  // Held events may be delivered on the other thread, so the list is locked wherever both threads
  // can be running.
  std::mutex mu;
  std::vector<std::string> seen;
  auto order = std::make_shared<EventOrder>();
  EventBus run_bus(bus, order);
  auto h = bus.subscribe([&](const std::string& n, const ojson&) {
    std::lock_guard lk(mu);
    seen.push_back(n);
    // As anywhere, a listener's own event follows the one it heard.
    if (n == "mine-1") bus.emit("echo", nullptr);
  });
  auto aside = std::make_shared<EventsAside>();
  order->after(aside);
  run_bus.emit("mine-1", nullptr);
  order->run([&] { bus.emit("follow-up", nullptr); });
  run_bus.emit("mine-2", nullptr);
  bus.emit("unordered", nullptr);  // the bus itself keeps no order
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"unordered"}));
  }
  std::thread other([&] {
    run_bus.direct()->emit("theirs", nullptr);
    aside->sent();
  });
  // The list is checked before the join, so this wait itself has to last until the held events
  // have been delivered.
  order->wait();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"unordered", "theirs", "mine-1", "echo", "follow-up", "mine-2"}));
  }
  other.join();
  run_bus.emit("mine-3", nullptr);  // nothing is held any more: delivered at once
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.back(), "mine-3");
}

TEST(EventBus, AnOrderHoldsOnlyItsOwnRunsEvents) {
  EventBus bus;
  std::vector<std::string> seen;
  auto h = bus.subscribe([&](const std::string& n, const ojson&) { seen.push_back(n); });
  auto mine = std::make_shared<EventOrder>(), theirs = std::make_shared<EventOrder>();
  EventBus my_run(bus, mine), their_run(bus, theirs);
  auto aside = std::make_shared<EventsAside>();
  mine->after(aside);
  my_run.emit("mine", nullptr);
  their_run.emit("theirs", nullptr);  // another run's events do not wait for this one's sync
  EXPECT_EQ(seen, (std::vector<std::string>{"theirs"}));
  // No wait follows: the held event has to be delivered by the time this call returns.
  aside->sent();
  EXPECT_EQ(seen, (std::vector<std::string>{"theirs", "mine"}));
}

TEST(EventBus, ListenerMayEmitAndUnsubscribeItself) {
  EventBus bus;
  std::vector<std::string> first, second;
  std::shared_ptr<void> self;
  // Captured by reference because the handle is assigned only after subscribe returns; a copy
  // taken here would be empty. The reset below then drops the listener's own subscription while it
  // is running.
  self = bus.subscribe([&](const std::string& n, const ojson&) {
    first.push_back(n);
    if (n == "outer") bus.emit("inner", nullptr);
    if (n == "last") self.reset();
  });
  auto h2 = bus.subscribe([&](const std::string& n, const ojson&) { second.push_back(n); });
  bus.emit("outer", nullptr);
  bus.emit("last", nullptr);
  bus.emit("after", nullptr);
  // Every listener sees the emission order, the nested event after the one that caused it.
  EXPECT_EQ(first, (std::vector<std::string>{"outer", "inner", "last"}));
  EXPECT_EQ(second, (std::vector<std::string>{"outer", "inner", "last", "after"}));
}

TEST(EventBus, ThrowingListenerDoesNotStopOthersAndHandleMayOutliveBus) {
  // Declared outside the block, so both handles are still held when the bus is destroyed and are
  // reset after it.
  std::shared_ptr<void> h1, h2;
  int calls = 0;
  {
    EventBus bus;
    // Subscribed first, so if its exception ended the delivery the counter below would stay at 0.
    h1 = bus.subscribe([](const std::string&, const ojson&) { throw std::runtime_error("listener"); });
    h2 = bus.subscribe([&](const std::string&, const ojson&) { ++calls; });
    bus.emit("e", nullptr);
  }
  h1.reset();
  h2.reset();
  EXPECT_EQ(calls, 1);
}

TEST(EventBus, NoCallAfterUnsubscribeReturnsWhileAnotherThreadEmits) {
  EventBus bus;
  std::atomic<bool> stop{false}, gone{false}, late_call{false};
  auto h = bus.subscribe([&](const std::string&, const ojson&) {
    if (gone) late_call = true;
  });
  std::thread emitter([&] {
    while (!stop) bus.emit("tick", nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The reset has to wait for a call already running. If it returned early, that call could still
  // see gone set to true and report itself as late.
  h.reset();
  gone = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  emitter.join();
  EXPECT_FALSE(late_call);
}

}  // namespace
}  // namespace varnel::platform
