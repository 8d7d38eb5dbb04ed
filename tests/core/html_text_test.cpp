#include <gtest/gtest.h>

#include "core/html_text.hpp"

using namespace varnel;

// Content and attribute escapes differ in the double quote alone.
TEST(HtmlText, ContentAndAttributeEscapes) {
  struct Case {
    std::string_view in, text, attribute;
  } cases[] = {
      {"", "", ""},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d"},
      {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},  // an escape is escaped again: the input is text
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape(c.in), c.text) << c.in;
    EXPECT_EQ(html_escape_attribute(c.in), c.attribute) << c.in;
  }
}
