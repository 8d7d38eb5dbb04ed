/*
 * Tests the ZIP reader, writer and entry-name rule against each other and against outside
 * implementations. Reader input comes from hand-built archives, which allows wrong sizes, damaged
 * bytes and methods the reader does not support. Writer output is read back by the reader and then
 * by Python's zipfile, so an error shared by both sides here would still show. Reading an entry
 * checks its size and checksum, so many faults appear at the read and not when the archive is
 * opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "assets/zip.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "zip_fixture.hpp"

namespace varnel::assets::zip {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;

// Joins with a bar so that a separator left inside a part would show up in the comparison. A
// refused name stays nullopt, distinct from an empty result.
std::optional<std::string> joined(std::string_view name) {
  auto parts = enclosed_name(name);
  if (!parts) return std::nullopt;
  std::string out;
  for (const auto& p : *parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// Both slashes separate parts on any platform, a single dot is dropped, and a double dot removes
// the part before it. The name is refused once there is nothing left to remove: a/../b gives b,
// but a/../../x climbs out. Absolute names, colons and NUL bytes are refused as well, while dots
// within a longer part, as in ..a, are ordinary.
TEST(ZipNames, EnclosedNameRule) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/file", "dir|sub|file"},
      {"dir\\sub\\file", "dir|sub|file"},
      {"./a/./b", "a|b"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"../evil.txt", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\etc\\x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a:b", std::nullopt},  // a drive-relative name elsewhere
      {"..a/b..", "..a|b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.name), c.want) << c.name;
}

TEST(ZipReader, EveryMethodStreamsItsBytes) {
  testing::TempDir dir;
  std::string big;
  // Gives about 778,000 bytes of varied digits, enough to need many buffers. The largest product,
  // 199999 * 7919, is about 1.58e9 and still fits in an int.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 1000) + ",";
  const std::pair<std::uint16_t, const char*> methods[] = {{0, "stored"}, {8, "deflate"}, {12, "bzip2"}, {93, "zstd"}};
  std::vector<RawEntry> entries;
  for (auto [m, label] : methods) entries.push_back({std::string(label) + ".txt", big, m});
  // An empty entry under Deflate still has a few packed bytes, which must decode to nothing.
  entries.push_back({"empty.txt", "", 8});
  testing::write_bytes(dir.path() / "m.zip", testing::build_zip(entries));

  auto r = Reader::open(dir.path() / "m.zip");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 5u);
  for (auto [m, label] : methods) {
    auto text = r->read_to_string(std::string(label) + ".txt", 1 << 24, "too large");
    ASSERT_TRUE(text) << label << ": " << text.error();
    EXPECT_EQ(*text, big) << label;
  }
  EXPECT_EQ(r->read_to_string("empty.txt", 10, "x").value(), "");
  // The limit of 1000 bytes is far below the entry's size, and the error is the text the caller
  // passed in.
  EXPECT_EQ(r->read_to_string("deflate.txt", 1000, "too large").error(), "too large");
  EXPECT_EQ(r->read_to_string("missing", 10, "x").error(), kFileNotFound);
}

// An entry whose last bytes fill the reader's buffer just as its input runs out is whole:
// the stream's end comes from one more call without input.
TEST(ZipReader, AnEntryEndingOnTheBufferBoundaryIsWhole) {
  testing::TempDir dir;
  std::vector<RawEntry> entries;
  // Each size is a multiple of 64 KiB. Zero bytes pack so tightly that the input is used up while
  // much output is still to come.
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{24} << 20})
    for (std::uint16_t m : {std::uint16_t{8}, std::uint16_t{12}})
      entries.push_back({std::to_string(m) + "-" + std::to_string(size), std::string(size, '\0'), m});
  testing::write_bytes(dir.path() / "b.zip", testing::build_zip(entries));
  auto r = Reader::open(dir.path() / "b.zip");
  ASSERT_TRUE(r) << r.error();
  for (const auto& e : entries) {
    // The limit of 32 MiB is above the largest entry, 24 MiB, so it plays no part in the result.
    auto text = r->read_to_string(e.name, std::size_t{32} << 20, "too large");
    ASSERT_TRUE(text) << e.name << ": " << text.error();
    EXPECT_EQ(text->size(), e.data.size()) << e.name;
  }
}

TEST(ZipReader, DamageAndUnsupportedInputGiveTheReaderTexts) {
  testing::TempDir dir;
  struct Case {
    std::string label;
    std::string bytes;
    std::string open_error;  // empty: opens, and the entry read fails with read_error
    std::string read_error;
  };
  // 33 bytes long, so the declared sizes 1000 and 3 used below lie on either side of the truth.
  const std::string data = "hello, archive world, hello again";
  const Case cases[] = {
      {"flipped stored byte", testing::build_zip({{"a", data, 0, -1, true}}), "", "Invalid checksum"},
      {"declared larger", testing::build_zip({{"a", data, 0, 1000}}), "", "Invalid checksum"},
      {"declared smaller", testing::build_zip({{"a", data, 8, 3}}), "", "Invalid checksum"},
      {"lzma method", testing::build_zip({{"a", data, 14}}), "",
       "unsupported Zip archive: Compression method not supported"},
      {"not an archive", "just some text, long enough to hold an end record maybe",
       "invalid Zip archive: Could not find central directory end", ""},
      {"empty file", "", "invalid Zip archive: Could not find central directory end", ""},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / "case.zip";
    testing::write_bytes(p, c.bytes);
    auto r = Reader::open(p);
    // These cases fail at opening, so there is no entry to read and the loop moves on.
    if (!c.open_error.empty()) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), c.open_error) << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    // The sink accepts and drops every chunk, so an error can only come from the reader itself.
    auto got = r->read(r->entries().at(0), [](std::string_view) -> Status { return {}; });
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.read_error) << c.label;
  }
  // A central directory that claims more entries than its bytes hold.
  std::string bytes = testing::build_zip({{"a", data, 0}});
  // The end record is the last 22 bytes, as the archive has no comment. Its total entry count sits
  // 12 bytes from the end and the count for this disk 14, so both now claim 65535 entries where
  // one is present.
  bytes[bytes.size() - 12] = static_cast<char>(0xFF);
  bytes[bytes.size() - 11] = static_cast<char>(0xFF);
  bytes[bytes.size() - 14] = static_cast<char>(0xFF);
  bytes[bytes.size() - 13] = static_cast<char>(0xFF);
  testing::write_bytes(dir.path() / "count.zip", bytes);
  auto r = Reader::open(dir.path() / "count.zip");
  ASSERT_FALSE(r);
  // Only the prefix is compared, which leaves the detail of the message free.
  EXPECT_TRUE(r.error().starts_with(kInvalidPrefix)) << r.error();
  EXPECT_EQ(Reader::open(dir.path() / "absent.zip").error(), "No such file or directory (os error 2)");
}

TEST(ZipWriter, WritesWhatTheReaderAndPythonRead) {
  testing::TempDir dir;
  fs::path p = dir.path() / "w.zip";
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so month 2 is March.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 9;
  when.tm_hour = 13;
  when.tm_min = 45;
  // DOS time keeps seconds in steps of two, so 31 is stored as 15 and read back as 30.
  when.tm_sec = 31;
  {
    // The descriptor moves into the writer, and the block ends the writer's life before the
    // archive is opened for reading.
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    Writer w(std::move(fd), DosTime::from_utc(when));
    ASSERT_TRUE(w.start_file("a.txt"));
    ASSERT_TRUE(w.write("alpha "));
    // Writes go to the entry started last, so these two join into "alpha beta".
    ASSERT_TRUE(w.write("beta"));
    ASSERT_TRUE(w.start_file("sub/ü.txt"));
    ASSERT_TRUE(w.write(std::string(300000, 'x')));
    ASSERT_TRUE(w.start_file("empty"));
    // Must follow the last entry: a reader finds entries through the directory at the archive's
    // end.
    ASSERT_TRUE(w.finish());
  }
  auto r = Reader::open(p);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->read_to_string("a.txt", 100, "x").value(), "alpha beta");
  EXPECT_EQ(r->read_to_string("sub/ü.txt", 1 << 20, "x").value(), std::string(300000, 'x'));
  // The high byte 3 stands for Unix and the low byte 46 for format version 4.6; Python prints them
  // below as 3 and 46.
  EXPECT_EQ(r->entries()[0].made_by, (3 << 8) | 46);
  EXPECT_EQ(r->entries()[0].external_attributes, 0100644u << 16);

  // testzip reads each entry and checks its checksum. A failed assert gives a non-zero exit
  // status, which the success check below catches.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.create_system, i.create_version, oct(i.external_attr >> 16),"
      " i.date_time, i.file_size)\n";
  auto out = platform::run_process(platform::Command::program({"/usr/bin/python3", "-c", script, p.string()}), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_EQ(out->stdout_text,
            "a.txt 8 3 46 0o100644 (2024, 3, 9, 13, 45, 30) 10\n"
            "sub/ü.txt 8 3 46 0o100644 (2024, 3, 9, 13, 45, 30) 300000\n"
            "empty 8 3 46 0o100644 (2024, 3, 9, 13, 45, 30) 0\n");
}

TEST(ZipWriter, DosTimeOutsideItsRangeIs1980) {
  std::tm old{};
  // DOS dates start in 1980. Day 3 is set to show that the whole date is replaced, not just the
  // year.
  old.tm_year = 1975 - 1900;
  old.tm_mday = 3;
  DosTime t = DosTime::from_utc(old);
  EXPECT_EQ(t.date, (1u << 5) | 1u);
  EXPECT_EQ(t.time, 0u);
  std::tm late{};
  // The year field has seven bits, so 1980 + 127 = 2107 is the last year that fits and 2108 is one
  // past it.
  late.tm_year = 2108 - 1900;
  late.tm_mday = 3;
  EXPECT_EQ(DosTime::from_utc(late).date, (1u << 5) | 1u);
}

}  // namespace
}  // namespace varnel::assets::zip
