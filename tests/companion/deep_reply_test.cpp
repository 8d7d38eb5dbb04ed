// A service reply nested past the outside-JSON bound answers an error, on the requests'
// road and on the data host's: the app never walks such a value.
#include <gmock/gmock.h>

#include "companion_fixture.hpp"

namespace varnel::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(CompanionTest, AReplyNested100000DeepIsAParseErrorNotACrash) {
  configure();
  fake.expect_session("sess-deep");
  exec("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('tm_session_token', 'sess-deep')");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fake.route("GET", "/sync/market/brands", bytes_reply(deep, "application/json"));
  auto r = call("tm_market_brands");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Parse error: "));
  EXPECT_THAT(r.error(), HasSubstr("nested deeper than 512 levels"));
  // The same road still answers once the reply is sound.
  fake.route("GET", "/sync/market/brands", json_reply({{"brands", json::array()}}));
  EXPECT_TRUE(call("tm_market_brands"));
}

}  // namespace
}  // namespace varnel::testing
