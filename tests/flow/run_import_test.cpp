/*
 * Checks how a shared flow document is saved in the flows folder: the first import takes the file
 * name of its id, the same document again changes nothing, and another document with that id is
 * set aside under a suffixed id. The cases build on each other, since the conflict needs the first
 * file on disk.
 */
#include <gtest/gtest.h>

#include "flow/import.hpp"
#include "flow/sop_home.hpp"
#include "flow_fixture.hpp"

using namespace varnel;

namespace {

const flow::KnownTools kImportTools = [] { return std::set<std::string>{"list_directory"}; };

std::string shared_doc(const std::string& label) {
  return R"({"id":"Report","name":"R","version":1,"steps":[{"id":"s","label":")" + label +
         R"(","tool":"list_directory","args":{"path":"."},"output":{"key":"s_out"}}]})";
}

class FlowImport : public varnel::testing::FlowTest {};

}  // namespace

TEST_F(FlowImport, SameDocumentOnceConflictsAside) {
  EXPECT_EQ(flow::imported_conflict_id("report", "Ab-12.x"), "report_Ab_12_x");
  // The suffix stops at 20 characters: é turns into one underscore, then a to s fill the other 19.
  EXPECT_EQ(flow::imported_conflict_id("r", "\u00e9abcdefghijklmnopqrstuvwxyz"), "r__abcdefghijklmnopqrs");

  auto first = flow::save_imported_mossel_flow(shared_doc("one"), "p1", kImportTools);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (flows_dir() / "report.vrflow.json").string());
  auto mtime = std::filesystem::last_write_time(*first);
  EXPECT_EQ(flow::save_imported_mossel_flow(shared_doc("one"), "p1", kImportTools).value(), *first);
  EXPECT_EQ(std::filesystem::last_write_time(*first), mtime);

  auto other = flow::save_imported_mossel_flow(shared_doc("two"), "Ab-12.x", kImportTools);
  ASSERT_TRUE(other) << other.error();
  // The file name is lowercased while the id inside keeps its case.
  EXPECT_EQ(*other, (flows_dir() / "report_ab_12_x.vrflow.json").string());
  EXPECT_EQ(flow::load_flow(*first)->steps[0].label, "one");
  EXPECT_EQ(flow::load_flow(*other)->id, "report_Ab_12_x");

  auto unknown = flow::save_imported_mossel_flow(R"({"id":"x","name":"X","steps":[{"id":"s","tool":"rm_rf"}]})", "p",
                                                 kImportTools);
  EXPECT_FALSE(unknown);
}
