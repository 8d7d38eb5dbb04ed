// What the readers of a named file do with input that would hold them: packages whose
// parts inflate far past the file, FIFOs without a writer, and devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "assets/asset_state.hpp"
#include "assets/documents.hpp"
#include "assets/explorer.hpp"
#include "assets/pdf_text.hpp"
#include "assets/registration.hpp"
#include "assets/workbook.hpp"
#include "bomb_fixture.hpp"
#include "support/temp_home.hpp"

namespace varnel::assets {
namespace {

namespace fs = std::filesystem;
using testing_bombs::Filler;

struct Kind {
  const char* file;
  std::vector<testing_bombs::Part> (*parts)(Filler, std::size_t);
  Result<std::string> (*read)(const std::string&);
  const char* silent_text;  // what the package says beside its filler
};

Result<std::string> excel(const std::string& path) { return workbook_file_text(path); }

const Kind kKinds[] = {
    {"bomb.docx", testing_bombs::docx_bomb, parse_word, "\nstart"},
    {"bomb.pptx", testing_bombs::pptx_bomb, parse_pptx, "\n--- Slide ppt/slides/slide1.xml ---\nstart \n"},
    {"bomb.xlsx", testing_bombs::xlsx_bomb, excel, "Sheet: Data\nstart\n\n---\n"},
    {"bomb.xlsb", testing_bombs::xlsb_bomb, excel, "Sheet: Data\nstart\n\n---\n"},
    {"bomb.ods", testing_bombs::ods_bomb, excel, "Sheet: Data\nstart\n\n---\n"},
};

// A part of 24 MiB of markup that gives no text: read through, the little text it holds
// comes back whole and without a note.
TEST(PackageBombs, SilentFillerReadsThroughToItsText) {
  testing::TempDir dir;
  for (const auto& k : kKinds) {
    const auto path = dir.path() / k.file;
    ASSERT_TRUE(testing_bombs::write_package(path, k.parts(Filler::silent, 24u << 20))) << k.file;
    EXPECT_LT(fs::file_size(path), 1u << 20) << k.file;
    auto r = k.read(path.string());
    ASSERT_TRUE(r) << k.file << ": " << r.error();
    EXPECT_EQ(*r, k.silent_text) << k.file;
  }
}

// A part whose text passes the 20 MiB cap: the text stops there, at a character boundary,
// and the note says so; the rest of the part is not inflated.
TEST(PackageBombs, TextPastTheCapIsCutWithTheNote) {
  testing::TempDir dir;
  const std::string note = text_cut_note(kTextFileCap);
  EXPECT_EQ(note,
            "\n\n[\xE2\x9A\xA0\xEF\xB8\x8F The text is longer \xE2\x80\x94 only the first 20.0 MB is shown to "
            "protect memory. Open it in a dedicated viewer to see the rest.]");
  for (const auto& k : kKinds) {
    const auto path = dir.path() / k.file;
    ASSERT_TRUE(testing_bombs::write_package(path, k.parts(Filler::text, 48u << 20))) << k.file;
    auto r = k.read(path.string());
    ASSERT_TRUE(r) << k.file << ": " << r.error();
    EXPECT_EQ(r->size(), kTextFileCap + note.size()) << k.file;
    EXPECT_TRUE(r->ends_with(note)) << k.file;
    EXPECT_TRUE(r->starts_with(std::string(k.silent_text).substr(0, 12))) << k.file;
  }
}

// A workbook of one sheet of `rows` rows of one digit each.
bool write_digit_rows(const fs::path& path, std::size_t rows) {
  auto parts = testing_bombs::xlsx_bomb(Filler::silent, 0);
  parts.back().unit = [](std::size_t i) { return "<row><c><v>" + std::to_string(i % 10) + "</v></c></row>"; };
  parts.back().repeats = rows;
  parts.back().tail = "</sheetData></worksheet>";
  parts.back().head = "<worksheet><sheetData>";
  return testing_bombs::write_package(path, parts);
}

// Many small cells: the cells' budget (from the file's size) runs out before the text's
// cap, and the text is marked cut at what it shows.
TEST(PackageBombs, CellsPastTheBudgetAreCutWithTheNote) {
  testing::TempDir dir;
  const auto path = dir.path() / "cells.xlsx";
  ASSERT_TRUE(write_digit_rows(path, 1'000'000));
  auto r = workbook_file_text(path.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(r->size(), kTextFileCap);
  EXPECT_TRUE(r->starts_with("Sheet: Data\n0\n1\n2\n"));
  const auto note_at = r->rfind("\n\n[\xE2\x9A\xA0\xEF\xB8\x8F The text is longer");
  ASSERT_NE(note_at, std::string::npos);
  EXPECT_EQ(r->substr(note_at), text_cut_note(note_at));
}

// A reader past its deadline stops as at its memory limit: the workbook is cut, early.
TEST(PackageBombs, CellsPastTheDeadlineAreCut) {
  testing::TempDir dir;
  const auto path = dir.path() / "cells.xlsx";
  ASSERT_TRUE(write_digit_rows(path, 20'000));
  auto whole = workbook_file_text(path.string());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->find("The text is longer"), std::string::npos);
  auto late = workbook_file_text(path.string(), CellStyle::viewer, std::chrono::steady_clock::now());
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->starts_with("Sheet: Data\n0\n1\n2\n"));
  EXPECT_LT(late->size(), whole->size() / 4);
}

// The small parts read as trees (sheet list, relationships, styles) are refused past
// 4 MiB, as their tree would be many times that: styles read as none, the sheet list
// fails the workbook.
TEST(PackageBombs, TreePartsPastTheirCap) {
  testing::TempDir dir;
  auto parts = testing_bombs::xlsx_bomb(Filler::silent, 0);
  parts.push_back({"xl/styles.xml", "<styleSheet>", {}, 2u << 20, "</styleSheet>", "<a/>"});
  ASSERT_TRUE(testing_bombs::write_package(dir.path() / "styles.xlsx", parts));
  auto r = workbook_file_text((dir.path() / "styles.xlsx").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Sheet: Data\nstart\n\n---\n");
  parts.front().head = "<workbook><sheets>";
  parts.front().each = "<a/>";
  parts.front().repeats = 2u << 20;
  parts.front().tail = "</sheets></workbook>";
  ASSERT_TRUE(testing_bombs::write_package(dir.path() / "book.xlsx", parts));
  EXPECT_EQ(workbook_file_text((dir.path() / "book.xlsx").string()).error(),
            "xl/workbook.xml: the part is larger than 4 MiB");
}

// Runs `call` on a thread of its own and waits a bounded time; on a hang the FIFO gets a
// writer, so the reader ends and the test fails instead of hanging.
template <class T>
std::optional<T> bounded(const fs::path& fifo, std::function<T()> call) {
  std::packaged_task<T()> task(std::move(call));
  auto result = task.get_future();
  std::thread t(std::move(task));
  const bool done = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) {
    for (int i = 0; i < 100 && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
      if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  }
  t.join();
  if (!done) return std::nullopt;
  return result.get();
}

TEST(SpecialFiles, EveryReaderRefusesFifosAndDevicesWithItsNotFoundText) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  auto conn = open_assets_database(home.data_dir());
  ASSERT_TRUE(conn) << conn.error();
  AssetState assets(std::move(*conn));
  const fs::path dir = home.path() / "files";
  fs::create_directories(dir / ".varnel");
  const std::string missing = "No such file or directory (os error 2)";
  struct Reader {
    const char* name;
    std::function<std::string(const std::string&)> call;
    std::string not_found;
  };
  auto text = [](Result<std::string> r) { return r ? std::string("read: ") + r->substr(0, 20) : r.error(); };
  auto status = [](Status s) { return s ? std::string("done") : s.error(); };
  const Reader readers[] = {
      {"parse_text", [&](const std::string& p) { return text(parse_text(p)); }, missing},
      {"parse_word", [&](const std::string& p) { return text(parse_word(p)); }, missing},
      {"parse_pptx", [&](const std::string& p) { return text(parse_pptx(p)); }, missing},
      {"parse_pdf", [&](const std::string& p) { return text(parse_pdf(p)); }, missing},
      {"parse_excel .xlsx", [&](const std::string& p) { return text(workbook_file_text(p + ".xlsx")); }, missing},
      {"parse_excel .xls", [&](const std::string& p) { return text(workbook_file_text(p + ".xls")); }, missing},
      {"parse_excel .ods", [&](const std::string& p) { return text(workbook_file_text(p + ".ods")); }, missing},
      {"parse_excel other", [&](const std::string& p) { return text(workbook_file_text(p)); },
       "Cannot detect file format"},
      {"read_file_base64", [&](const std::string& p) { return text(read_file_base64(p)); }, missing},
      {"read_file_raw_base64", [&](const std::string& p) { return text(read_file_raw_base64(p)); }, missing},
      {"copy_file", [&](const std::string& p) { return status(copy_file(p, (dir / "copy").string())); }, missing},
      {"import_asset",
       [&](const std::string& p) {
         auto r = import_asset(assets, p, std::nullopt, {});
         return r ? std::string("recorded") : r.error();
       },
       "File not found or skipped"},
      {"register_sop_asset",
       [&](const std::string& p) {
         auto r = register_sop_asset(assets, p, true);
         return r ? std::string("recorded") : r.error();
       },
       "flow file not found"},
  };
  for (const auto& r : readers) {
    // Each reader gets its own FIFO, named as it reads it.
    const std::string base = (dir / (std::string("fifo-") + std::to_string(&r - readers))).string();
    const std::string named = std::string(r.name).starts_with("parse_excel .")
                                  ? base + std::string(r.name).substr(std::string(r.name).find('.'))
                                  : base;
    ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0) << named;
    auto got = bounded<std::string>(named, [&] { return r.call(base); });
    ASSERT_TRUE(got) << r.name << " blocked on a FIFO";
    EXPECT_EQ(*got, r.not_found) << r.name << " (FIFO)";
    // A device that never ends: none of them reads it.
    if (!std::string(r.name).starts_with("parse_excel .")) {
      auto dev = bounded<std::string>(named, [&] { return r.call("/dev/zero"); });
      ASSERT_TRUE(dev) << r.name << " read /dev/zero";
      EXPECT_EQ(*dev, r.not_found) << r.name << " (/dev/zero)";
    }
  }
  // The run profiles file of a workspace, a FIFO under that name.
  const auto run = dir / ".varnel" / "run.json";
  ASSERT_EQ(::mkfifo(run.c_str(), 0600), 0);
  EXPECT_EQ(register_runnable_asset(assets, run.string()).error(), "run.json not found");
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

}  // namespace
}  // namespace varnel::assets
