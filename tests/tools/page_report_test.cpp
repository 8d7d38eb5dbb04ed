/*
 * Checks how a page inspection report is turned into text and a health score. The tests build
 * JSON, dump it to a string and hand it to format_inspect_report, whose result carries the text
 * and a problems flag; wording and list caps are compared literally. The scoring and the filter
 * for failed requests are also tested on their own, through assess_page_health and
 * failed_network_entries. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "tools/page_report.hpp"

namespace varnel::tools {
namespace {

TEST(PageReport, ListsProblemsWithCaps) {
  json errors = json::array(), network = json::array();
  for (int i = 0; i < 15; ++i) errors.push_back({{"msg", "boom " + std::to_string(i)}, {"src", "app.js"}, {"line", i}});
  // The sixteenth error lies past the ten that are listed, so it shows up only in the totals.
  errors.push_back({{"msg", "no source"}, {"line", -3}});
  for (int i = 0; i < 20; ++i)
    network.push_back({{"method", "POST"}, {"url", "/api/" + std::to_string(i)}, {"status", 500}});
  // These four entries bring the total to 24. A redirect, a missing status and a status of 0 are
  // issues while 200 is not, hence 20 + 3 = 23.
  network.push_back({{"url", "/moved"}, {"status", 302}});
  network.push_back({{"url", "/cors"}});
  network.push_back({{"url", "/err"}, {"status", 0}, {"error", "net::ERR_FAILED"}});
  network.push_back({{"url", "/ok"}, {"status", 200}});
  // The warning and the error are listed, the info line is dropped. Only the error joins the
  // health line's count: 16 + 1 = 17.
  json logs = json::array({{{"level", "warn"}, {"msg", "deprecated"}},
                           {{"level", "info"}, {"msg", "hi"}},
                           {{"level", "error"}, {"msg", "bad"}}});
  json report{{"url", "http://x"},  {"title", "Shop"}, {"errors", errors},
              {"network", network}, {"logs", logs},    {"dom", "Welcome to the shop, all products listed here"}};
  auto r = format_inspect_report(report.dump());
  EXPECT_TRUE(r.problems);
  EXPECT_TRUE(r.text.starts_with("[PAGE INSPECTION] Shop — http://x\n\nJS errors (16):\n  - boom 0 (app.js:0)\n"));
  EXPECT_EQ(r.text.find("boom 10"), std::string::npos);  // ten entries at most
  EXPECT_NE(r.text.find("\nNetwork issues (23 of 24 requests):\n  - POST /api/0 → 500\n"), std::string::npos);
  EXPECT_EQ(r.text.find("/moved"), std::string::npos);  // twelve issues at most
  EXPECT_NE(r.text.find("\nConsole warnings/errors (2):\n  [warn] deprecated\n  [error] bad\n"), std::string::npos);
  EXPECT_NE(
      r.text.find("[VISUAL QA] health 10% — possible issues:\n  - 17 console error(s) / exception(s)\n  - 23 failed "
                  "network request(s)"),
      std::string::npos)
      << r.text;

  // A missing method prints as GET and a missing status as 0. Title, url, errors and logs may be
  // absent altogether.
  json few{
      {"network",
       json::array({{{"url", "/moved"}, {"status", 302}}, {{"url", "/cors"}}, {{"url", "/gone"}, {"status", 404}}})},
      {"dom", "Plenty of visible text on this page."}};
  auto f = format_inspect_report(few.dump());
  EXPECT_NE(f.text.find("  - GET /moved → 302 — redirect\n  - GET /cors → 0 — blocked/failed (possible CORS or network "
                        "error)\n  - GET /gone → 404\n"),
            std::string::npos);
}

TEST(PageReport, HealthyPageAndUnparsableReport) {
  json ok{{"title", "T"},
          {"url", "u"},
          {"network", json::array({{{"status", 200}}})},
          {"dom", "A perfectly ordinary page of text."}};
  auto r = format_inspect_report(ok.dump());
  EXPECT_FALSE(r.problems);
  EXPECT_EQ(r.text,
            "[PAGE INSPECTION] T — u\n\nNetwork: 1 requests, all 2xx.\n\nNo console errors or network failures "
            "detected.\n\nRendered text (truncated):\nA perfectly ordinary page of text.\n\n[VISUAL QA] health "
            "100% — no obvious render problems.");
  // Unparsable input is echoed back with problems left false, so the flag alone does not tell a
  // healthy page from an unreadable report.
  auto bad = format_inspect_report("not json");
  EXPECT_FALSE(bad.problems);
  EXPECT_EQ(bad.text, "Page inspected, but the report was unparseable:\nnot json");
  // Whitespace counts as no text: the 0.6 penalty leaves 40% and sets problems without a single
  // error or request.
  auto blank = format_inspect_report(R"({"dom": "  "})");
  EXPECT_TRUE(blank.problems);
  EXPECT_NE(blank.text.find("Rendered text: (empty — page may be blank or failed to render)\n\n[VISUAL QA] health 40%"),
            std::string::npos);
}

// EXPECT_EQ compares floats exactly, so the expected values repeat the subtractions one by one;
// working in double or summing the penalties first could change the last bit.
TEST(PageHealth, ScoresInSinglePrecision) {
  EXPECT_EQ(assess_page_health("", 0, 0).score, 1.0f - 0.6f);
  // Length is measured after trimming: 14 letters are still nearly empty, the 15 on the next line
  // are enough.
  EXPECT_EQ(assess_page_health(" abcdefghijklmn \n", 0, 0).issues.size(), 1u);
  EXPECT_TRUE(assess_page_health("abcdefghijklmno", 0, 0).issues.empty());
  auto null_page = assess_page_health("null", 0, 0);
  EXPECT_EQ(null_page.issues,
            (std::vector<std::string>{"Page appears blank or nearly empty", "Suspicious text found: null"}));
  EXPECT_EQ(null_page.score, 1.0f - 0.6f - 0.25f);
  // Matching ignores case, and several hits share one issue, named in lower case.
  auto words = assess_page_health("Undefined values and NULL everywhere", 0, 0);
  EXPECT_EQ(words.issues, std::vector<std::string>{"Suspicious text found: undefined, null"});
  // The match is on substrings: "banana" contains "nan" and costs 0.25. One of each count costs
  // 0.2 and 0.15.
  EXPECT_EQ(assess_page_health("plenty of banana text here", 1, 1).score, 1.0f - 0.25f - 0.2f - 0.15f);
  // Each count's penalty is capped: 3 * 0.2 = 0.6 becomes 0.5, and 3 * 0.15 = 0.45 becomes 0.4.
  EXPECT_EQ(assess_page_health("plenty of plain text here", 3, 3).score, 1.0f - 0.5f - 0.4f);
  // The penalties add up to 1.5, and the score stops at 0 instead of going negative.
  EXPECT_EQ(assess_page_health("", 9, 9).score, 0.0f);
}

// Statuses that are absent, strings or fractions count as failed, as does an entry that is no
// object. Of the odd numbers, -1 is not reported, while 18446744073709551615, which would wrap to
// -1 in a signed 64-bit integer, is.
TEST(PageHealth, FailedNetworkEntriesByStatus) {
  auto entries = json::parse(R"([{"status":200},{"status":299},{"status":0},{"status":300},{"status":304},
    {"status":404},{"status":500},{},{"status":"200"},{"status":200.5},{"status":-1},{"status":18446744073709551615},7])");
  std::vector<std::size_t> failed;
  // The results point into entries, whose elements lie side by side, so subtracting the first
  // address gives the index. The array must stay alive and unchanged meanwhile.
  for (const json* e : failed_network_entries(entries)) failed.push_back(static_cast<std::size_t>(e - &entries[0]));
  EXPECT_EQ(failed, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  EXPECT_TRUE(failed_network_entries(json::array()).empty());
}

}  // namespace
}  // namespace varnel::tools
