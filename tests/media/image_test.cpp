// The image tools, the colour palette and the text statistics, in-process; written
// images are measured with ffprobe where it is installed, else decoded here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "media/image_codec.hpp"
#include "media_fixture.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

using Px = std::array<std::uint8_t, 4>;

// Adds two helpers to the shared workspace fixture: one makes single-colour inputs, the other
// measures a result. Paths given to either are relative to the test's own workspace folder, which
// is also where the tools resolve theirs.
class ImageTools : public MediaTest {
 protected:
  void solid(const std::string& rel, std::uint32_t w, std::uint32_t h, Px px) {
    write_image(at(rel), w, h, [px](auto, auto) { return px; });
  }
  // Prefers ffprobe so that the size does not come from the same codec that wrote the file. A file
  // that cannot be read gives {-1, -1}, which matches no expected size, so the comparison fails
  // with a readable value instead of dereferencing an empty result.
  std::pair<int, int> size_of(const std::string& rel) {
    if (media::find_program("ffprobe")) return media_size(at(rel));
    auto img = media::load_image(at(rel));
    return img ? std::pair{int(img->width), int(img->height)} : std::pair{-1, -1};
  }
};

TEST_F(ImageTools, ConvertFormatsAndWidth) {
  solid("photo.png", 1000, 334, {200, 10, 10, 128});
  // An explicit format wins over the extension in output_path, and its leading dot and case are
  // ignored: out.jpg with ".PNG" becomes out.png.
  auto r = ok("image_convert", {{"input_path", "photo.png"}, {"output_path", "out.jpg"}, {"format", ".PNG"}});
  EXPECT_EQ(r["output"], at("out.png").string());
  EXPECT_EQ(r["format"], "png");
  auto shrunk = ok("image_convert", {{"input_path", "photo.png"}, {"output_path", "small.webp"}, {"max_width", 300}});
  // max_width is a bound, not a target. The numbers agree with rounding the height first, 334 *
  // 0.3 = 100.2 to 100, and then fitting the width to that height, 1000 * 100 / 334 = 299.4 to
  // 299.
  EXPECT_EQ(shrunk["width"], 299);
  EXPECT_EQ(shrunk["height"], 100);
  EXPECT_EQ(size_of("small.webp"), (std::pair{299, 100}));
  // The folder all/ does not exist before the first pass, so this also covers creating the
  // output's parent. Each file is decoded again because the reported width alone would not prove
  // that the encoder wrote a readable picture.
  for (const char* ext : {"jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff", "png"}) {
    const std::string out = std::string("all/o.") + ext;
    auto c = ok("image_convert", {{"input_path", "photo.png"}, {"output_path", out}});
    EXPECT_EQ(c["width"], 1000) << ext;
    auto back = media::load_image(at(out));
    ASSERT_TRUE(back) << ext << ": " << back.error();
    EXPECT_EQ(back->width, 1000u) << ext;
    EXPECT_EQ(back->height, 334u) << ext;
  }
  // JPEG keeps the colour of half-transparent pixels and drops their alpha.
  auto jpg = media::load_image(at("all/o.jpg"));
  EXPECT_EQ(jpg->channels, 3);
  // The tolerance of 6 allows for lossy JPEG. It is still narrow enough to catch blending: at
  // alpha 128, red 200 would become about 227 over white or about 100 over black.
  EXPECT_NEAR(jpg->pixels[0], 200, 6);
  solid("big.png", 4000, 3000, {1, 2, 3, 255});
  auto b = ok("image_convert", {{"input_path", "big.png"}, {"output_path", "b.png"}, {"max_width", 800}});
  EXPECT_EQ(b["width"], 800);
  EXPECT_EQ(b["height"], 600);
  // A bound equal to the width leaves the size alone.
  EXPECT_EQ(
      ok("image_convert", {{"input_path", "photo.png"}, {"output_path", "same.png"}, {"max_width", 1000}})["width"],
      1000);
  // One more row than photo.png tips the rounding: 335 * 0.3 = 100.5 goes up to 101. Fitting the
  // width to 101 would give about 301, over the bound, so the width stays at 300.
  solid("t.png", 1000, 335, {1, 2, 3, 255});
  auto t = ok("image_convert", {{"input_path", "t.png"}, {"output_path", "t2.png"}, {"max_width", 300}});
  EXPECT_EQ(t["width"], 300);
  EXPECT_EQ(t["height"], 101);
}

TEST_F(ImageTools, CompressIconStitch) {
  solid("logo.png", 200, 100, {0, 128, 255, 255});
  // Neither quality nor an extension is given, so this pins both defaults: quality 80 and JPEG
  // data, recognised below by its first three bytes.
  auto c = ok("image_compress", {{"input_path", "logo.png"}, {"output_path", "small"}});
  EXPECT_EQ(c["quality"], 80);
  EXPECT_EQ(slurp(at("small")).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(c["bytes_out"], fs::file_size(at("small")));
  // A quality above the range is lowered to 100 rather than refused, and the reply reports the
  // value after that change.
  EXPECT_EQ(ok("image_compress", {{"input_path", "logo.png"}, {"output_path", "c.png"}, {"quality", 255}})["quality"],
            100);

  auto icons = ok("image_icon", {{"input_path", "logo.png"}, {"output_dir", "icons"}});
  ASSERT_EQ(icons["icons"].size(), 5u);
  // The source is 200x100, yet each icon must be a full square, so the tool cannot simply scale
  // the picture and keep its shape.
  for (auto s : {16, 32, 64, 128, 256}) EXPECT_EQ(size_of(fmt::format("icons/logo_{}.png", s)), (std::pair{s, s}));
  EXPECT_EQ(icons["icons"][0], json({{"path", at("icons/logo_16.png").string()}, {"size", 16}}));
  // With 16 and 32 gone and 64 still there, the next run gets through two sizes before it meets an
  // existing file. The icon_32 check after it shows that overwriting is tested icon by icon: files
  // written before the refusal stay on disk.
  fs::remove(at("icons/logo_16.png"));
  fs::remove(at("icons/logo_32.png"));
  EXPECT_TRUE(err("image_icon", {{"input_path", "logo.png"}, {"output_dir", "icons"}})
                  .starts_with("Refusing to overwrite existing file: " + at("icons/logo_64.png").string()));
  EXPECT_TRUE(fs::exists(at("icons/logo_32.png")));

  solid("a.png", 100, 50, {255, 0, 0, 255});
  solid("b.png", 60, 30, {0, 255, 0, 255});
  // "DOWN" is accepted as another word for vertical in any case, and the reply gives the canonical
  // name. The width is the larger of 100 and 60, the height the sum 50 + 30 = 80.
  auto st = ok("image_stitch", {{"input_paths", {"a.png", "b.png"}}, {"output_path", "s.png"}, {"direction", "DOWN"}});
  EXPECT_EQ(st, json({{"direction", "vertical"},
                      {"height", 80},
                      {"inputs", 2},
                      {"ok", true},
                      {"output", at("s.png").string()},
                      {"width", 100}}));
  auto img = media::load_image(at("s.png"));
  ASSERT_TRUE(img);
  // Reads the green byte of a pixel; the 100 is the stitched width and the 4 its RGBA channels, so
  // both must change with the inputs. Green separates the second image (255) from the first (0).
  // Row 50 is the first row below a.png, and centring 60 in 100 leaves (100 - 60) / 2 = 20 columns
  // on each side.
  auto px = [&](int x, int y) { return img->pixels[(std::size_t(y) * 100 + x) * 4 + 1]; };
  EXPECT_EQ(px(20, 50), 255);  // the second image starts at x = 20
  EXPECT_EQ(px(19, 50), 0);
  // Green is 0 in an empty margin and in red alike, so the alpha byte is needed to tell them
  // apart.
  EXPECT_EQ(img->pixels[(std::size_t(50) * 100 + 19) * 4 + 3], 0);  // transparent margin
  EXPECT_EQ(ok("image_stitch",
               {{"input_paths", {"a.png", "b.png"}}, {"output_path", "h.jpg"}, {"direction", "Right"}})["width"],
            160);
}

TEST_F(ImageTools, Failures) {
  solid("i.png", 10, 10, {1, 1, 1, 255});
  std::ofstream(at("fake.png")) << "not an image at all";
  // The extension list exactly as the error messages print it, order included.
  const std::string list = "[\"png\", \"jpg\", \"jpeg\", \"webp\", \"gif\", \"bmp\", \"tif\", \"tiff\"]";
  struct Case {
    const char* tool;
    json args;
    std::string message;
  };
  // Several rows also fix the order of the checks. fake.png with sizes {32, 0} reports the size,
  // not the decode failure, and i.txt is never created, yet its extension is what gets reported.
  // The size "big" is dropped as a non-number, which leaves an empty list, while "vertical " shows
  // that direction is not trimmed.
  const std::vector<Case> cases = {
      {"image_convert",
       {{"input_path", "none.png"}, {"output_path", "o.png"}},
       "Input image not found: " + at("none.png").string()},
      {"image_convert",
       {{"input_path", "i.png"}, {"output_path", "out"}},
       "output must include an image extension or pass format."},
      {"image_convert",
       {{"input_path", "i.png"}, {"output_path", "o.png"}, {"format", "heic"}},
       "Unsupported output format 'heic'. Use one of " + list + "."},
      {"image_convert",
       {{"input_path", "i.png"}, {"output_path", "o.png"}, {"format", ".."}},
       "Unsupported output format ''. Use one of " + list + "."},
      {"image_convert",
       {{"input_path", "i.png"}, {"output_path", "m/o.png"}, {"max_width", 0}},
       "max_width must be >= 1."},
      {"image_convert",
       {{"input_path", "fake.png"}, {"output_path", "f.png"}},
       "Cannot decode " + at("fake.png").string() + ": unknown image type"},
      {"image_compress",
       {{"input_path", "i.png"}, {"output_path", "o.gif"}},
       "image_compress output must be .jpg/.jpeg/.png/.webp."},
      {"image_compress",
       {{"input_path", "i.png"}, {"output_path", "o."}},
       "image_compress output must be .jpg/.jpeg/.png/.webp."},
      {"image_icon",
       {{"input_path", "i.png"}, {"output_dir", "ic"}, {"sizes", json::array()}},
       "sizes must not be empty."},
      {"image_icon", {{"input_path", "i.png"}, {"output_dir", "ic"}, {"sizes", {"big"}}}, "sizes must not be empty."},
      {"image_icon",
       {{"input_path", "fake.png"}, {"output_dir", "ic"}, {"sizes", {32, 0}}},
       "icon size 0 out of range (1..=1024)."},
      {"image_stitch",
       {{"input_paths", {"i.png"}}, {"output_path", "s.png"}},
       "image_stitch requires at least 2 input images."},
      {"image_stitch",
       {{"input_paths", {"i.png", "i.png"}}, {"output_path", "s.png"}, {"direction", "vertical "}},
       "direction must be vertical or horizontal, got 'vertical '."},
      {"image_stitch",
       {{"input_paths", {"i.png", "i.png"}}, {"output_path", "s.pdf"}},
       "output must have extension " + list + ", got '" + at("s.pdf").string() + "'."},
      {"color_extract",
       {{"input_path", "i.txt"}},
       "input must have extension " + list + ", got '" + at("i.txt").string() + "'."},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
  // Only the max_width 0 case names m/, so the output's parent is created before that argument is
  // refused. The icon folder is likewise left behind by calls that failed.
  EXPECT_TRUE(fs::is_directory(at("m")));
  EXPECT_TRUE(fs::is_directory(at("ic")));
  solid("tall1.png", 1, 8192, {1, 1, 1, 255});
  // One row more than tall1.png, to stand on both sides of the limit: 8192 + 8193 = 16385 is
  // refused, while 8192 + 8192 = 16384 is still allowed.
  solid("tall2.png", 1, 8193, {1, 1, 1, 255});
  EXPECT_EQ(err("image_stitch", {{"input_paths", {"tall1.png", "tall2.png"}}, {"output_path", "t.png"}}),
            "Stitched size 1x16385 exceeds 16384px limit.");
  EXPECT_EQ(ok("image_stitch", {{"input_paths", {"tall1.png", "tall1.png"}}, {"output_path", "t.png"}})["height"],
            16384);
}

TEST_F(ImageTools, Palette) {
  write_image(at("halves.png"), 192, 192, [](auto x, auto) {
    return x < 96 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255};
  });
  // The picture is sampled at 96x96, which is 9216 samples, so each half holds 4608. Asking for 16
  // colours gives two because only two exist.
  auto r = ok("color_extract", {{"input_path", "halves.png"}, {"count", 16}});
  ASSERT_EQ(r["colors"].size(), 2u);
  for (const auto& c : r["colors"]) {
    EXPECT_EQ(c["samples"], 4608);
    EXPECT_EQ(c["ratio"], 0.5);
  }
  // Looks at the raw reply, since key order in the text is lost once it is parsed.
  EXPECT_EQ(
      run("color_extract", {{"input_path", "halves.png"}, {"count", 1}}).value().find("{\"colors\":[{\"hex\":\"#"), 0u);
  // A large JPEG is sampled from a reduced decode, still at the size its full picture fits.
  write_image(at("halves.jpg"), 1600, 1200, [](auto x, auto) {
    return x < 800 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255};
  });
  // 1600x1200 fitted into 96 gives 96x72 = 6912 samples, so neither colour may exceed 3456. The
  // ratio bound of 0.45 leaves room for samples that JPEG blurs along the middle edge.
  auto big = ok("color_extract", {{"input_path", "halves.jpg"}, {"count", 2}});
  ASSERT_EQ(big["colors"].size(), 2u) << big.dump();
  // A set, because two halves of nearly equal weight may come back in either order.
  std::set<std::string> hexes;
  for (const auto& c : big["colors"]) {
    hexes.insert(c["hex"].get<std::string>());
    EXPECT_GT(c["ratio"].get<double>(), 0.45) << big.dump();
    EXPECT_LT(c["samples"].get<int>(), 96 * 72 / 2 + 1) << big.dump();
  }
  EXPECT_EQ(hexes, (std::set<std::string>{"#FF0000", "#0000FF"})) << big.dump();
  // Alpha 32 is the lowest that still counts; the 31 used further down does not. Colours are
  // grouped by the top five bits of each channel and widened back: 250 becomes 31 and then 255,
  // 130 becomes 16 and then 132, 7 becomes 0. The 9216 samples show that a small picture is
  // enlarged to 96x96 as well.
  write_image(at("one.png"), 10, 10, [](auto, auto) { return Px{250, 130, 7, 32}; });
  auto one = ok("color_extract", {{"input_path", "one.png"}});
  EXPECT_EQ(one["colors"], json::parse(R"([{"hex":"#FF8400","ratio":1.0,"rgb":[255,132,0],"samples":9216}])"));
  // Parsed numbers compare by value, so only the text can show that a whole ratio is written as
  // 1.0 and not 1.
  EXPECT_NE(run("color_extract", {{"input_path", "one.png"}})->find("\"ratio\":1.0,"), std::string::npos);
  write_image(at("clear.png"), 8, 8, [](auto, auto) { return Px{9, 9, 9, 31}; });
  EXPECT_EQ(err("color_extract", {{"input_path", "clear.png"}}), "Image has no opaque pixels to sample.");
  // Twenty bands of distinct colours: the count caps the list.
  write_image(at("bands.png"), 96 * 2, 20, [](auto x, auto) {
    // Reds 4, 12, 20 and so on lie 8 apart, so each band falls into its own five-bit group and
    // none of them merge.
    return Px{static_cast<std::uint8_t>((x / 10) * 8 + 4), 0, 0, 255};
  });
  auto count = [&](json v) {
    return ok("color_extract", {{"input_path", "bands.png"}, {"count", v}})["colors"].size();
  };
  // A count outside 1 to 16 is moved to the nearer end, and a string is not read as a number: "8"
  // gives the default of 5.
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(count(100), 16u);
  EXPECT_EQ(count("8"), 5u);
  // Each entry is red, green and blue in five bits, then a sample count; the second argument is
  // the total. Ratios are rounded to three decimals, so 1 / 3000 is printed as 0.0 and 1 / 3 as
  // 0.333.
  EXPECT_EQ(media::palette_entries({{0, 0, 0, 1}, {31, 31, 31, 1}, {1, 16, 31, 1}}, 3000),
            json::parse(R"([{"hex":"#000000","ratio":0.0,"rgb":[0,0,0],"samples":1},)"
                        R"({"hex":"#FFFFFF","ratio":0.0,"rgb":[255,255,255],"samples":1},)"
                        R"({"hex":"#0884FF","ratio":0.0,"rgb":[8,132,255],"samples":1}])"));
  EXPECT_EQ(media::palette_entries({{31, 16, 0, 250}}, 1000)[0]["ratio"], 0.25);
  EXPECT_EQ(media::palette_entries({{1, 1, 1, 1}}, 3)[0]["ratio"], 0.333);
  EXPECT_EQ(media::palette_entries({}, 3), json::array());
}

TEST_F(ImageTools, TextStats) {
  struct Case {
    std::string bytes;
    std::uint64_t chars, cjk, words, lines;
  };
  // A byte that is not valid UTF-8 counts as one character, and so does each CR and LF. A final
  // newline ends its line without opening another: "a" and "a\n" are both one line, "\n\n" is two.
  // A run of CJK characters is one word here, so the second row has two words.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0},
      {"\xE4\xB8\xAD\xE6\x96\x87 hello", 8, 2, 2, 1},
      {"caf\xE9", 4, 0, 1, 1},
      {"a\r\nb\r\n", 6, 0, 2, 2},
      {"a", 1, 0, 1, 1},
      {"a\n", 2, 0, 1, 1},
      {"\n\n", 2, 0, 0, 2},
      {"\xEF\xBB\xBFx\xE3\x80\x80y", 4, 0, 2, 1},  // BOM counts as a character; U+3000 separates
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the tool opens the file. Binary mode keeps the CR and LF bytes as given.
    std::ofstream(at("t.txt"), std::ios::binary) << c.bytes;
    auto r = ok("text_stats", {{"input_path", "t.txt"}});
    EXPECT_EQ(r["bytes"], c.bytes.size());
    EXPECT_EQ(r["chars"], c.chars) << c.bytes;
    EXPECT_EQ(r["cjk_chars"], c.cjk) << c.bytes;
    EXPECT_EQ(r["words"], c.words) << c.bytes;
    EXPECT_EQ(r["lines"], c.lines) << c.bytes;
    EXPECT_EQ(r["note"], "Stats only — file contents are never returned.");
  }
  // Exactly 5 * 1024 * 1024 bytes, the largest size accepted; the one byte appended next crosses
  // the limit.
  std::ofstream(at("big.txt"), std::ios::binary) << std::string(5242880, 'a');
  EXPECT_EQ(ok("text_stats", {{"input_path", "big.txt"}})["chars"], 5242880);
  std::ofstream(at("big.txt"), std::ios::app) << "a";
  EXPECT_EQ(err("text_stats", {{"input_path", "big.txt"}}),
            "File too large for text_stats (5242881 bytes > 5242880 limit).");
  // The length is passed because the text holds NUL bytes, at which a plain literal would be cut
  // short.
  std::ofstream(at("u16.txt"), std::ios::binary) << std::string("\xFF\xFEh\0i\0", 6);
  EXPECT_EQ(err("text_stats", {{"input_path", "u16.txt"}}), "text_stats expects a text file (binary/NUL detected).");
  // Only the start of the file is searched for NUL: one that follows 8192 other bytes passes and
  // is counted as a character.
  std::ofstream(at("late.txt"), std::ios::binary) << std::string(8192, 'x') + std::string(1, '\0');
  EXPECT_EQ(ok("text_stats", {{"input_path", "late.txt"}})["chars"], 8193);
  EXPECT_EQ(err("text_stats", {{"input_path", "."}}), "Input file not found: " + at(".").string());
}

}  // namespace
}  // namespace varnel::testing
