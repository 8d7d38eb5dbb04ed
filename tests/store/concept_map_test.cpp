/*
 * Feeds batches of concepts as JSON text to the upsert command and checks how they merge into rows
 * and come back in the listing. Names are the merge key after trimming, and each further mention
 * raises the use count. A batch that is not an array is refused whole, while unusable entries
 * inside an array are passed over.
 */
#include <gtest/gtest.h>

#include "store/concept_map.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Concepts : public varnel::testing::LibraryTest {
 public:
  void upsert(const std::string& batch) {
    auto r = dispatcher.call("upsert_concepts", {{"conceptsJson", batch}});
    ASSERT_TRUE(r) << r.error();
  }
  std::string row(const std::string& name) {
    return text("SELECT description || '|' || times_used || '|' || related FROM concept_map WHERE name = '" + name +
                "'");
  }
};

TEST_F(Concepts, MergesByTrimmedNameAndReplacesRelated) {
  // The first two entries share a trimmed name, so they count 2, keep the first description and
  // take the later related value, null. "recursion" is a separate row because case matters.
  // Entries with a missing, numeric or blank name, and the bare string, are skipped.
  upsert(R"([{"name":"Recursion","description":"calls itself","related":["Stack", "Base case"]},
             {"name":"  Recursion  ","description":"ignored","related":null},
             {"name":"recursion"},{"description":"no name"},{"name":5},{"name":" \u00a0 "},"plain"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM concept_map"), 2);
  EXPECT_EQ(row("Recursion"), "calls itself|2|null");
  EXPECT_EQ(row("recursion"), "|1|[]");
  // An object is accepted as related and stored as compact JSON with its key order kept. An entry
  // without related resets the stored value to [], here replacing the earlier null.
  upsert(R"([{"name":"recursion","related":{"b":1,"a":[1, 2]}}, {"name":"Recursion"}])");
  EXPECT_EQ(row("recursion"), "|2|{\"b\":1,\"a\":[1,2]}");
  EXPECT_EQ(row("Recursion"), "calls itself|3|[]");

  auto list = dispatcher.call("get_concept_map");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "Recursion");
  // The listing hands related on as the stored JSON text, not as a parsed array.
  EXPECT_TRUE((*list)[0]["related"].is_string());
  std::vector<std::string> keys;
  for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "first_seen", "times_used", "related"}));
}

TEST_F(Concepts, RefusesTextThatIsNotAnArray) {
  for (const char* bad : {"{}", "[", ""}) {
    auto r = dispatcher.call("upsert_concepts", {{"conceptsJson", bad}});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(dispatcher.call("upsert_concepts", {{"conceptsJson", "{}"}}).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(count("SELECT COUNT(*) FROM concept_map"), 0);
}

TEST_F(Concepts, UnreadableRowsAreLeftOut) {
  upsert(R"([{"name":"a"},{"name":"b"}])");
  // A NULL description makes the row unreadable. The listing then drops that row and still
  // succeeds.
  exec("UPDATE concept_map SET description = NULL WHERE name = 'a'");
  EXPECT_EQ(dispatcher.call("get_concept_map")->size(), 1u);
}

}  // namespace
