/*
 * Checks two orderings: slide paths by the number read from them, and JSON entries by their names
 * without regard to case. Both go through std::stable_sort, so elements the comparison treats as
 * equal come out in input order, which shows where the ties lie. The number reader is also tested
 * on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/orderings.hpp"

namespace varnel::assets {
namespace {

// Leading zeros and a plus sign are accepted. A missing, negative or unreadable number gives 0.
// The largest number read is 4294967295, the 32-bit maximum, and one more gives 0.
TEST(SlideOrder, NumbersReadFromThePath) {
  struct Case {
    const char* path;
    std::uint32_t number;
  } cases[] = {
      {"ppt/slides/slide2.xml", 2},
      {"ppt/slides/slide10.xml", 10},
      {"ppt/slides/slide007.xml", 7},
      {"ppt/slides/slide+3.xml", 3},
      {"ppt/slides/slide.xml", 0},
      {"ppt/slides/slide-3.xml", 0},
      {"ppt/slides/slidex.xml", 0},
      {"ppt/slides/slide4294967296.xml", 0},
      {"ppt/slides/slide4294967295.xml", 4294967295u},
      // A removal that joins two halves of the prefix does not make a new occurrence.
      {"ppt/slides/slppt/slides/slideide5.xml", 0},
      {"ppt/slides/slide1.xml.xml", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(slide_number(c.path), c.number) << c.path;
}

TEST(SlideOrder, StableSortByNumber) {
  // slidex and slide have no number, so they lead as 0 in input order. slide03 and slide3 both
  // read as 3 and keep their order too.
  std::vector<std::string> v = {"ppt/slides/slide10.xml", "ppt/slides/slide03.xml", "ppt/slides/slidex.xml",
                                "ppt/slides/slide2.xml",  "ppt/slides/slide3.xml",  "ppt/slides/slide.xml"};
  std::stable_sort(v.begin(), v.end(),
                   [](const std::string& a, const std::string& b) { return slide_path_is_less(a, b); });
  EXPECT_EQ(v, (std::vector<std::string>{"ppt/slides/slidex.xml", "ppt/slides/slide.xml", "ppt/slides/slide2.xml",
                                         "ppt/slides/slide03.xml", "ppt/slides/slide3.xml", "ppt/slides/slide10.xml"}));
}

TEST(EntryOrder, CaseFreeByteOrderOfNames) {
  std::vector<json> v = {{{"name", "zetas"}, {"i", 0}},
                         {{"name", "B"}, {"i", 1}},
                         {{"name", "a"}, {"i", 2}},
                         {{"name", "A"}, {"i", 3}},
                         {{"name", "Zeta"}, {"i", 4}},
                         {{"name", 5}, {"i", 5}},
                         {{"i", 6}},
                         {{"name", "\xC3\x84x"}, {"i", 7}},
                         {{"name", "\xC3\xA4x"}, {"i", 8}}};
  std::stable_sort(v.begin(), v.end(), entry_name_is_less);
  std::vector<int> order;
  for (const auto& e : v) order.push_back(e["i"]);
  // Empty keys first (input order kept), then a/A (equal), B, Zeta before zetas, then Ä/ä.
  EXPECT_EQ(order, (std::vector<int>{5, 6, 2, 3, 1, 4, 0, 7, 8}));
  // By raw bytes 0x84 is below 0xA4, so false here means the case folding reaches past ASCII.
  EXPECT_FALSE(entry_name_is_less(json{{"name", "\xC3\x84"}}, json{{"name", "\xC3\xA4"}}));
  // Neither value is an object with a name; the comparison still answers false.
  EXPECT_FALSE(entry_name_is_less(json::array(), json("x")));
}

}  // namespace
}  // namespace varnel::assets
