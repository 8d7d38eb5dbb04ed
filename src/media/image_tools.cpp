/*
 * Carries out the image tools: convert, compress, make icons, stitch and extract a palette. Inputs
 * are checked by extension and opened first, and the later decode reads from that same opened
 * file. Where a single output file is named, its path is checked against the inputs and the
 * overwrite flag, and its folder made, before any pixels are decoded, so a refused call costs
 * little. Pixels then pass through the codec's resizing and writing functions, and success is
 * reported as a text of named values.
 */
#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/image_codec.hpp"
#include "media/media_tools.hpp"
#include "platform/os_error.hpp"

namespace varnel::media {

namespace {

// The extension is checked before anything is opened. The opened file is returned, not just a
// verdict, so that load_image reads the very file that was judged here.
Result<platform::JudgedFile> input_image(const fs::path& in) {
  VR_CHECK(require_extension(in, kImageExtensions, "input"));
  return open_input(in, "Input image not found: ");
}

// Formats the known extensions for an error message, as in ["png", "jpg"].
std::string ext_list() {
  std::string list = "[";
  for (std::size_t i = 0; i < kImageExtensions.size(); ++i)
    list += fmt::format("{}\"{}\"", i ? ", " : "", kImageExtensions[i]);
  return list + "]";
}

// The extension's text, present only when the name has one that is valid text.
Status apply_max_width(Image& img, std::uint32_t m) {
  if (m == 0) return fail("max_width must be >= 1.");
  // Never enlarges. This also returns early for a picture of width 0, which would otherwise be a
  // divisor below.
  if (m >= img.width) return {};
  double t = std::round(double(m) / img.width * img.height);
  t = std::clamp(t, 0.0, 4294967295.0);
  if (t < 2) t = 1;
  // The width is an upper bound, not a promise: the height is rounded first and may be the tighter
  // side. 1000x500 at 400 gives 400x200, but 1000x14 at 100 gives a box height of 1 and so 71x1.
  auto [w, h] = fit_size(img.width, img.height, m, t);
  img = resize_lanczos(img, w, h);
  return {};
}

}  // namespace

Result<std::string> image_convert(const fs::path& in, const fs::path& out, const OptText& format,
                                  std::optional<std::uint32_t> max_width, bool overwrite) {
  VR_TRY(file, input_image(in));
  std::string fmt_name;
  if (format) {
    // An explicit format wins over the output's extension, and is accepted with leading dots and
    // in any case: ".PNG" becomes "png".
    fmt_name = ascii_lower(strip_leading_dots(*format));
  } else {
    auto e = extension_text(out);
    if (!e) return fail("output must include an image extension or pass format.");
    fmt_name = ascii_lower(*e);
  }
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), fmt_name) == kImageExtensions.end())
    return fail(fmt::format("Unsupported output format '{}'. Use one of {}.", fmt_name, ext_list()));
  fs::path final_out = out;
  auto e = extension_text(out);
  // Runs after the list check, so only a known extension is put into the path. Spelling counts,
  // not kind: "a.png" with format "jpg" becomes "a.jpg", and "a.jpg" with format "jpeg" becomes
  // "a.jpeg".
  if (!(e && ascii_iequals(*e, fmt_name)) && format) final_out.replace_extension(fmt_name);
  // The checks take the final path because the new extension may turn the output into the input:
  // "a.jpg" converted to "a.png" with format "jpg" ends at "a.jpg" again.
  VR_CHECK(ensure_output_not_input(final_out, {in}));
  VR_CHECK(check_overwrite(final_out, overwrite));
  VR_CHECK(ensure_parent_dir(final_out));
  VR_TRY(img, load_image(file, in));
  if (max_width) VR_CHECK(apply_max_width(img, *max_width));
  VR_CHECK(write_image(img, final_out));
  return result_text(
      {{"format", fmt_name}, {"height", img.height}, {"output", path_text(final_out)}, {"width", img.width}});
}

Result<std::string> image_compress(const fs::path& in, const fs::path& out, std::optional<std::uint32_t> quality,
                                   std::optional<std::uint32_t> max_width, bool overwrite) {
  VR_TRY(file, input_image(in));
  // An output without an extension is written as JPEG under the name it was given.
  std::string kind = "jpg";
  if (has_extension(out)) kind = lower_extension(out);
  if (kind != "jpg" && kind != "jpeg" && kind != "png" && kind != "webp")
    return fail("image_compress output must be .jpg/.jpeg/.png/.webp.");
  VR_CHECK(ensure_output_not_input(out, {in}));
  VR_CHECK(check_overwrite(out, overwrite));
  VR_CHECK(ensure_parent_dir(out));
  // Out of range values are pulled in rather than refused: 0 becomes 1 and 250 becomes 100.
  const std::uint32_t q = std::clamp<std::uint32_t>(quality.value_or(80), 1, 100);
  VR_TRY(img, load_image(file, in));
  if (max_width) VR_CHECK(apply_max_width(img, *max_width));
  // JPEG is encoded here because write_image takes no quality and would use encode_image's default
  // of 75.
  if (kind == "jpg" || kind == "jpeg") {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!o) return fail(fmt::format("Cannot create {}: {}", path_text(out), platform::os_error(errno)));
    auto bytes = encode_image(img, "jpg", static_cast<int>(q));
    if (!bytes) return fail(fmt::format("JPEG encode failed: {}", bytes.error()));
    o.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    o.flush();
    if (!o) return fail(fmt::format("JPEG encode failed: {}", platform::os_error(errno)));
  } else {
    VR_CHECK(write_image(img, out));
  }
  // The output size is read from disk, which is why it comes after the stream above has been
  // flushed and closed.
  return result_text({{"bytes_in", file.identity.size},
                      {"bytes_out", file_size_or_zero(out)},
                      {"height", img.height},
                      {"output", path_text(out)},
                      {"quality", q},
                      {"width", img.width}});
}

Result<std::string> image_icon(const fs::path& in, const fs::path& dir, std::optional<std::vector<std::uint32_t>> sizes,
                               bool overwrite) {
  VR_TRY(file, input_image(in));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Cannot create output_dir: {}", platform::os_error(ec)));
  std::vector<std::uint32_t> list = sizes ? *sizes : std::vector<std::uint32_t>{16, 32, 64, 128, 256};
  if (list.empty()) return fail("sizes must not be empty.");
  // The whole list is checked before the decode, so one bad size means no icon is written.
  for (auto s : list)
    if (s < 1 || s > 1024) return fail(fmt::format("icon size {} out of range (1..=1024).", s));
  VR_TRY(img, load_image(file, in));
  std::string stem = in.stem().string();
  // The stem goes into the file names and the result text, so one that is empty or not valid UTF-8
  // is replaced: size 32 then gives icon_32.png.
  if (stem.empty() || !utf8::valid(stem)) stem = "icon";
  json icons = json::array();
  for (auto s : list) {
    fs::path icon = dir / fmt::format("{}_{}.png", stem, s);
    VR_CHECK(check_overwrite(icon, overwrite));
    // Scaled to exactly s by s from the full picture each time, so losses do not add up from icon
    // to icon. The aspect is not kept: a 200x100 input is squeezed into the square. A failure here
    // leaves the icons already written in place.
    VR_CHECK(write_image(resize_lanczos(img, s, s), icon));
    icons.push_back({{"path", path_text(icon)}, {"size", s}});
  }
  return result_text({{"icons", icons}, {"output_dir", path_text(dir)}});
}

Result<std::string> image_stitch(const Paths& ins, const fs::path& out, const std::string& direction, bool overwrite) {
  if (ins.size() < 2) return fail("image_stitch requires at least 2 input images.");
  const std::string d = ascii_lower(direction);
  bool vertical;
  if (d == "vertical" || d == "v" || d == "down")
    vertical = true;
  else if (d == "horizontal" || d == "h" || d == "right")
    vertical = false;
  else
    return fail(fmt::format("direction must be vertical or horizontal, got '{}'.", d));
  // Kept in the order of `ins`, since the decode loop below pairs the two by index. Every input is
  // opened before the output's folder is made.
  std::vector<platform::JudgedFile> files;
  for (const auto& in : ins) {
    VR_TRY(file, input_image(in));
    files.push_back(std::move(file));
  }
  VR_CHECK(require_extension(out, kImageExtensions, "output"));
  VR_CHECK(ensure_output_not_input(out, ins));
  VR_CHECK(check_overwrite(out, overwrite));
  VR_CHECK(ensure_parent_dir(out));
  std::vector<Image> imgs;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    VR_TRY(img, load_image(files[i], ins[i]));
    // One layout for all, so the blend below can step four bytes per pixel and always find an
    // alpha.
    imgs.push_back(to_channels(img, 4));
  }
  // Summed in 64 bits, so that many large inputs cannot wrap round to a small total and slip under
  // the limit below.
  std::uint64_t w = 0, h = 0;
  for (const auto& i : imgs) {
    if (vertical)
      w = std::max<std::uint64_t>(w, i.width), h += i.height;
    else
      w += i.width, h = std::max<std::uint64_t>(h, i.height);
  }
  if (w == 0 || h == 0) return fail("Stitched image would have zero size.");
  // Also bounds the memory: 16384x16384 at four bytes a pixel is 1 GiB.
  if (w > 16384 || h > 16384) return fail(fmt::format("Stitched size {}x{} exceeds 16384px limit.", w, h));
  Image canvas;
  canvas.width = static_cast<std::uint32_t>(w);
  canvas.height = static_cast<std::uint32_t>(h);
  canvas.channels = 4;
  canvas.pixels.assign(std::size_t(w) * h * 4, 0);
  std::uint64_t offset = 0;
  for (const auto& i : imgs) {
    // Images follow one another along the stitching direction and are centred across it. Stacking
    // 300x100 and 200x50 gives a 300x150 canvas with the second at x 50, y 100; an odd gap leaves
    // its extra pixel on the right or bottom.
    const std::uint64_t x0 = vertical ? (w - i.width) / 2 : offset, y0 = vertical ? offset : (h - i.height) / 2;
    offset += vertical ? i.height : i.width;
    for (std::uint32_t y = 0; y < i.height; ++y)
      for (std::uint32_t x = 0; x < i.width; ++x) {
        const std::uint8_t* s = i.pixels.data() + (std::size_t(y) * i.width + x) * 4;
        std::uint8_t* dpx = canvas.pixels.data() + ((y0 + y) * w + x0 + x) * 4;
        // Source over: the canvas under each image is still transparent.
        const unsigned a = s[3], ia = 255 - a;
        // Over an empty canvas this keeps the source: alpha 128 gives 128, and a red of 200 gives
        // 200 * 128 / 128 = 200. A fully transparent pixel would divide by zero and becomes 0
        // instead. The canvas alpha is stored last because the colour loop still reads the old
        // one.
        const unsigned out_a = a + dpx[3] * ia / 255;
        for (int c = 0; c < 3; ++c)
          dpx[c] = out_a ? static_cast<std::uint8_t>((s[c] * a + dpx[c] * dpx[3] * ia / 255) / out_a) : 0;
        dpx[3] = static_cast<std::uint8_t>(out_a);
      }
  }
  VR_CHECK(write_image(canvas, out));
  return result_text({{"direction", vertical ? "vertical" : "horizontal"},
                      {"height", canvas.height},
                      {"inputs", ins.size()},
                      {"output", path_text(out)},
                      {"width", canvas.width}});
}

// Expects bucket colours of 5 bits per channel and a nonzero total. The total covers all samples,
// including those of buckets cut from the list, so the ratios may add up to less than 1.
json palette_entries(const std::vector<ColorBucket>& buckets, std::uint64_t total) {
  json out = json::array();
  for (const auto& b : buckets) {
    // Repeats the top bits in the low ones so the full range is reached: 31 becomes 255, where a
    // bare shift would stop at 248; 16 becomes 132.
    auto widen = [](std::uint8_t v) { return static_cast<unsigned>(((v << 3) | (v >> 2)) & 0xFF); };
    const unsigned r = widen(b.red), g = widen(b.green), bl = widen(b.blue);
    const double ratio = std::round(double(b.samples) / double(total) * 1000.0) / 1000.0;
    out.push_back({{"hex", fmt::format("#{:02X}{:02X}{:02X}", r, g, bl)},
                   {"ratio", ratio},
                   {"rgb", {r, g, bl}},
                   {"samples", b.samples}});
  }
  return out;
}

Result<std::string> color_extract(const fs::path& in, std::uint32_t count) {
  VR_TRY(file, input_image(in));
  // Twice the sample's side is plenty for the area average that follows.
  VR_TRY(loaded, load_image_at_least(file, in, 192));
  // Fitted from the size in the file, so a JPEG decoded at reduced size gives the same sample
  // shape: 4000x2000 is sampled at 96x48 either way.
  auto [w, h] = fit_size(loaded.full_width, loaded.full_height, 96, 96);
  Image small = to_channels(resize_area(loaded.image, w, h), 4);
  std::vector<std::uint64_t> counts(32768, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    // Nearly transparent pixels are left out of the total as well, so the ratios describe only the
    // visible part.
    if (small.pixels[i + 3] < 32) continue;
    // Five bits per channel make a 15-bit index, hence 32768 counters. (255, 128, 0) falls to 31,
    // 16, 0 and so to 31744 + 512 = 32256.
    ++counts[(small.pixels[i] >> 3) << 10 | (small.pixels[i + 1] >> 3) << 5 | (small.pixels[i + 2] >> 3)];
    ++total;
  }
  // Also keeps the ratio from dividing by zero.
  if (total == 0) return fail("Image has no opaque pixels to sample.");
  std::vector<ColorBucket> buckets;
  for (std::uint32_t k = 0; k < counts.size(); ++k)
    if (counts[k])
      buckets.push_back({static_cast<std::uint8_t>(k >> 10), static_cast<std::uint8_t>((k >> 5) & 31),
                         static_cast<std::uint8_t>(k & 31), counts[k]});
  // The buckets arrive in index order and a stable sort keeps ties that way, so equal counts give
  // the same list each time, also when it is cut to `count`.
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.samples > b.samples; });
  if (buckets.size() > count) buckets.resize(count);
  return result_text({{"colors", palette_entries(buckets, total)},
                      {"note", "Palette only — full image pixels are not returned."},
                      {"path", path_text(in)}});
}

}  // namespace varnel::media
