// Argument reading of the media tools: missing and mistyped arguments, conversions, the
// order arguments are read and paths resolved in.
#include <gtest/gtest.h>

#include "media_fixture.hpp"

namespace varnel::testing {
namespace {

class MediaDispatch : public MediaTest {};

// Each row is valid up to the argument its message names, which shows the reading order. None of
// the input files exists, so these checks come before a file is opened.
TEST_F(MediaDispatch, MissingArgumentsInTableOrder) {
  struct Case {
    const char* tool;
    json args;
    std::string message;
  };
  // A value of the wrong type counts as missing, as do a fractional or negative time and arguments
  // that are no object. The blank entry of input_paths is reported although output_path is absent
  // too, so the input paths are checked before the output is read.
  const std::vector<Case> cases = {
      {"pdf_inspect", json::array({"a.pdf"}), "Missing input_path"},
      {"pdf_inspect", {{"input_path", 3}}, "Missing input_path"},
      {"pdf_merge", json::object(), "Missing input_paths array"},
      {"pdf_merge", {{"input_paths", "a.pdf"}}, "Missing input_paths array"},
      {"pdf_merge", {{"input_paths", {"a.pdf", 2}}}, "input_paths entries must be strings"},
      {"pdf_merge", {{"input_paths", {"a.pdf", " "}}}, "path must be non-empty."},
      {"pdf_merge", {{"input_paths", {"a.pdf", "b.pdf"}}}, "Missing output_path"},
      {"pdf_split", {{"input_path", "a.pdf"}}, "Missing output_dir"},
      {"pdf_encrypt", {{"input_path", "a.pdf"}, {"output_path", "b.pdf"}}, "Missing user_password"},
      {"pdf_decrypt", {{"input_path", "a.pdf"}, {"output_path", "b.pdf"}}, "Missing password"},
      {"audio_clip", {{"input_path", "a.wav"}}, "Missing output_path"},
      {"audio_clip", {{"input_path", "a.wav"}, {"output_path", "b.wav"}, {"start_ms", "1000"}}, "Missing start_ms"},
      {"audio_clip", {{"input_path", "a.wav"}, {"output_path", "b.wav"}, {"start_ms", 1000.5}}, "Missing start_ms"},
      {"audio_clip", {{"input_path", "a.wav"}, {"output_path", "b.wav"}, {"start_ms", -5}}, "Missing start_ms"},
      {"video_to_gif", {{"input_path", "a.mp4"}, {"output_path", "b.gif"}, {"start_ms", 0}}, "Missing end_ms"},
      {"video_extract_frame", {{"input_path", "a.mp4"}, {"output_path", "b.png"}}, "Missing timestamp_ms"},
      {"image_icon", {{"input_path", "a.png"}}, "Missing output_dir"},
      {"transcribe", {{"input_path", nullptr}}, "Missing input_path"},
      {"PDF_MERGE", json::object(), "Unknown media tool: PDF_MERGE"},
      {"pdf_rotate",
       {{"input_path", "a.pdf"}, {"output_path", "/elsewhere/b.pdf"}},
       "Write denied: '/elsewhere/b.pdf' is outside workspace '" + ws() + "'."},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
}

TEST_F(MediaDispatch, Conversions) {
  // Seen through what the tools report back: rotation, count, quality and sizes.
  write_pdf(at("a.pdf"), 1);
  // A negative angle is not turned into 270; it reaches the range check and is refused.
  EXPECT_EQ(err("pdf_rotate", {{"input_path", "a.pdf"}, {"output_path", "b.pdf"}, {"rotation", -90}}),
            "rotation must be 90, 180, or 270.");
  // Given as a floating-point number, 90 is reported back as the integer. The next call leaves the
  // rotation out and gets 90 as the default.
  EXPECT_EQ(
      ok("pdf_rotate", {{"input_path", "a.pdf"}, {"output_path", "b.pdf"}, {"rotation", 90.0}})["rotation_applied"],
      90);
  EXPECT_EQ(ok("pdf_rotate", {{"input_path", "a.pdf"}, {"output_path", "c.pdf"}})["rotation_applied"], 90);
  write_image(at("i.png"), 4, 4, [](auto, auto) { return std::array<std::uint8_t, 4>{10, 20, 30, 255}; });
  auto count = [&](const json& v) {
    json a = {{"input_path", "i.png"}};
    if (!v.is_null()) a["count"] = v;
    return ok("color_extract", a)["colors"].size();
  };
  // Zero does not lead to an empty list.
  EXPECT_EQ(count(0), 1u);  // one colour in the picture caps them all
  // A large quality is not wrapped to a small one: 300 is capped to 100, not 44.
  EXPECT_EQ(ok("image_compress", {{"input_path", "i.png"}, {"output_path", "q.jpg"}, {"quality", 300}})["quality"],
            100);
  // The low end is capped as well: 0 becomes 1.
  EXPECT_EQ(ok("image_compress", {{"input_path", "i.png"}, {"output_path", "q0.jpg"}, {"quality", 0}})["quality"], 1);
  // A number in a string is not parsed, so the default of 80 applies.
  EXPECT_EQ(ok("image_compress", {{"input_path", "i.png"}, {"output_path", "q1.jpg"}, {"quality", "9"}})["quality"],
            80);
  // Entries that are not whole, non-negative numbers are dropped without an error, and the others
  // keep their order.
  EXPECT_EQ(media::icon_size_list(json::array({16, "32", 64.5, -1, 128})), (std::vector<std::uint32_t>{16, 128}));
  // Beyond 32 bits a size stays out of range instead of wrapping to 16.
  EXPECT_EQ(err("image_icon", {{"input_path", "i.png"}, {"output_dir", "ic"}, {"sizes", {4294967312ULL}}}),
            "icon size 4294967295 out of range (1..=1024).");
}

TEST_F(MediaDispatch, OverwriteOnlyForTrue) {
  write_pdf(at("a.pdf"), 1);
  // The output has to exist already, or there would be nothing to refuse.
  write_pdf(at("b.pdf"), 1);
  // The string "true" is not the boolean, so it does not permit overwriting.
  EXPECT_TRUE(err("pdf_compress", {{"input_path", "a.pdf"}, {"output_path", "b.pdf"}, {"overwrite", "true"}})
                  .starts_with("Refusing to overwrite existing file: "));
}

}  // namespace
}  // namespace varnel::testing
