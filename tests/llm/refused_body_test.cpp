// A refused reply's body is read only as far as its message needs, on every road a model
// request takes: a long one costs neither its length nor the time its server takes to send it.
#include <gtest/gtest.h>

#include "llm/model_settings.hpp"
#include "llm/senders.hpp"
#include "llm/stream_reader.hpp"
#include "llm/settings.hpp"
#include "llm/wire.hpp"
#include "llm_fixture.hpp"
#include "model_calls.hpp"
#include "protocol/conversation.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

class RefusedBody : public LlmTest {};

std::string numbered(std::size_t bytes) {
  std::string out = "quota exceeded:";
  for (int i = 0; out.size() < bytes; ++i) out += " " + std::to_string(i);
  out.resize(bytes);
  return out;
}

TEST_F(RefusedBody, IsReadOnlyAsFarAsItsMessageNeeds) {
  const auto key = add_key("k", server.key_base(), "m");
  // Far above anything the rows below may take.
  settings->timeouts.refused_body = 60s;
  settings->timeouts.key_test = 60s;
  const std::string url = server.key_base() + "/chat/completions";
  const std::string shown = "LLM API error 500 via k model=m POST " + url + ": ";
  const std::string small = "quota exceeded";
  // Past the bound: its first part at once, the rest only after a pause no row waits for.
  const std::string head = numbered(llm::kRefusedBodyBytes + 4096);
  const auto large = [&] {
    FakeReply r = sse({raw(head), delay(60s), raw("and the rest")});
    r.status = 500;
    return r;
  };
  struct Road {
    const char* name;
    std::function<std::string()> call;
  };
  const std::vector<Road> roads = {
      {"a streamed call",
       [&] {
         auto r = ask_streamed(std::nullopt, client, json::array(), nullptr, to("t1"), platform::CancelToken());
         return r ? std::string("answered") : r.error().message;
       }},
      {"a whole reply",
       [&] {
         auto r = ask_whole(std::nullopt, client, json::array(), nullptr);
         return r ? std::string("answered") : r.error().message;
       }},
      {"a key test",
       [&] {
         auto r = llm::test_api_key(*db, key, *settings);
         return r ? std::string("answered") : r.error();
       }},
  };
  for (const auto& road : roads) {
    const bool key_test = std::string_view(road.name) == "a key test";
    const std::string refused = key_test ? "❌ API returned 500 Internal Server Error\n" : shown;

    server.always("/v1/chat/completions", error_status(500, small));
    EXPECT_EQ(road.call(), refused + small) << road.name;

    server.always("/v1/chat/completions", large());
    const auto start = std::chrono::steady_clock::now();
    const std::string text = road.call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << road.name;
    const std::size_t shown_bytes = key_test ? llm::kRefusedBodyBytes : llm::kErrorBodyChars;
    EXPECT_TRUE(text == refused + head.substr(0, shown_bytes))
        << road.name << ": " << text.size() << " bytes, " << text.substr(0, 200);
    server.release_stalls();
  }
}

}  // namespace
}  // namespace varnel::testing
