#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"

using namespace varnel;
using namespace varnel::ipc;

namespace {
Dispatcher make() {
  return Dispatcher(std::make_shared<StateRegistry>(), [](std::function<void()> f) { f(); });
}
}  // namespace

TEST(Call, IntegerArgumentTable) {
  auto d = make();
  d.sync("delete_api_key", [](Call& c) -> Result<ojson> { return ojson(c.arg<std::int64_t>("id")); });
  EXPECT_EQ(*d.call("delete_api_key", {{"id", 7}}), 7);
  for (json bad : {json("7"), json(7.5), json(7.0), json(nullptr), json(true)}) {
    auto r = d.call("delete_api_key", {{"id", bad}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `id` for command `delete_api_key`: invalid type")) << r.error();
  }
  EXPECT_EQ(d.call("delete_api_key", json::object()).error(),
            "invalid args `id` for command `delete_api_key`: command delete_api_key missing required key id");
}

TEST(Call, UnknownNamesAreExact) {
  auto d = make();
  d.sync("get_tasks", [](Call&) -> Result<ojson> { return ojson::array(); });
  EXPECT_TRUE(d.call("get_tasks"));
  for (auto n : {"Get_tasks", "get_tasks ", "get_task"})
    EXPECT_EQ(d.call(n).error(), fmt::format("Command {} not found", n));
}
