/*
 * Decodes image bytes to 8-bit pixels, encodes them back and resamples them. Loading reads the
 * whole file, picks the decoder from the leading bytes and falls back to the extension; writing
 * goes from the extension to a format and then to the channel layout that format gets. The codecs
 * are reached through a table from a loadable module, so decoding and encoding can fail because
 * that module did not load. Both resizers build one weight list per axis and hand them to the same
 * two passes, so they differ only in how the weights are made.
 */
#include "media/image_codec.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "media/loaded/image_codec_table.hpp"
#include "platform/loaded_module.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace varnel::media {

// Names are matched as spelled, so both spellings of JPEG and TIFF are listed. encode_image has a
// branch for each entry; a new entry needs one there too.
const std::vector<std::string_view> kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"};

namespace {

// Names the format by its leading bytes, or returns an empty string when no signature matches or
// the data is too short to hold one.
std::string sniff(std::string_view b) {
  auto at = [&](std::size_t off, std::string_view sig) {
    return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig;
  };
  if (at(0, "\x89PNG")) return "png";
  if (at(0, "\xFF\xD8\xFF")) return "jpg";
  if (at(0, "GIF8")) return "gif";
  // RIFF is a container shared with other media such as WAV, so the form name at byte 8 must match
  // as well.
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  // The lengths are given explicitly because these signatures contain a NUL, at which a view built
  // from the bare literal would end.
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "tiff";
  return "";
}

// A private folder removed with everything in it when the call ends.
struct RemovedAfter {
  fs::path dir;
  ~RemovedAfter() {
    // The error code form of remove_all is used because a destructor must not throw; a folder that
    // cannot be removed does not change the call's result.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Result<const ImageCodecTable*> codecs() {
  auto module = platform::loaded_module<ImageCodecTable>("image_codec");
  if (!module) return fail("Image support cannot be loaded: " + module.error());
  return *module;
}

// libtiff reads and writes files; memory goes through a private temporary file.
Result<Image> decode_tiff(std::string_view bytes) {
  VR_TRY(c, codecs());
  VR_TRY(dir, platform::make_private_temp_dir("media-tiff"));
  const RemovedAfter cleanup{dir};
  fs::path p = dir / "in.tif";
  {
    // The inner block closes the stream before the decoder opens the path; otherwise the last
    // bytes could still sit in the stream's buffer.
    std::ofstream o(p, std::ios::binary);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return c->decode_tiff_file(p.string());
}

Result<std::string> encode_tiff(const Image& img) {
  VR_TRY(c, codecs());
  VR_TRY(dir, platform::make_private_temp_dir("media-tiff"));
  // Declared before the input stream below, so it is destroyed after it: the file is read and
  // closed before its folder is removed.
  const RemovedAfter cleanup{dir};
  fs::path p = dir / "out.tif";
  VR_CHECK(c->encode_tiff_file(img, p.string()));
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Goes through r, g, b, a for each pixel, so any of the four layouts converts to any other. A
// missing alpha becomes 255; a dropped alpha is discarded without blending the colour against a
// background.
Image to_channels(const Image& img, int channels) {
  if (img.channels == channels) return img;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = channels;
  const std::size_t n = std::size_t(img.width) * img.height;
  out.pixels.resize(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = img.pixels.data() + i * img.channels;
    std::uint8_t r, g, b, a;
    if (img.channels <= 2) {
      r = g = b = s[0];
      a = img.channels == 2 ? s[1] : 255;
    } else {
      r = s[0], g = s[1], b = s[2];
      a = img.channels == 4 ? s[3] : 255;
    }
    std::uint8_t* d = out.pixels.data() + i * channels;
    if (channels <= 2) {
      // Integer luma: the weights add up to 1000 and the 500 rounds to nearest. White stays 255
      // (255500 / 1000), pure red becomes 76 (76745 / 1000). A grey source skips the sum.
      d[0] = img.channels <= 2 ? r : static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
      if (channels == 2) d[1] = a;
    } else {
      d[0] = r, d[1] = g, d[2] = b;
      if (channels == 4) d[3] = a;
    }
  }
  return out;
}

Image jpeg_layout(const Image& img) { return to_channels(img, img.channels <= 2 ? 1 : 3); }

Result<Image> decode_image(std::string_view bytes, std::string_view extension) {
  std::string kind = sniff(bytes);
  // The extension is compared as given, so it must come in lower case. The aliases are folded here
  // because the branches below know only "jpg" and "tiff"; an unknown extension falls through to
  // the failure.
  if (kind.empty()) kind = extension == "jpeg" ? "jpg" : extension == "tif" ? "tiff" : std::string(extension);
  if (kind == "tiff") return decode_tiff(bytes);
  if (kind == "webp" || kind == "png" || kind == "jpg" || kind == "gif" || kind == "bmp") {
    VR_TRY(c, codecs());
    return c->decode(bytes, kind);
  }
  return fail("The image format could not be determined");
}

namespace {

// None when it is not a JPEG, would not shrink, or fails here (the ordinary decoder then
// answers).
std::optional<ScaledImage> decode_jpeg_scaled(std::string_view bytes, std::uint32_t min_side) {
  if (sniff(bytes) != "jpg") return std::nullopt;
  auto c = codecs();
  // The module error is dropped on purpose: the caller goes on to decode_image, which asks for the
  // same table and reports the failure.
  if (!c) return std::nullopt;
  return (*c)->decode_jpeg_scaled(bytes, min_side);
}

}  // namespace

namespace {

// The encoded file whole, from the descriptor judged for it.
Result<std::string> image_bytes(const platform::JudgedFile& file, const fs::path& p) {
  auto read = platform::read_capped(file, kImageFileCap);
  if (!read) return fail(fmt::format("Cannot detect image format for {}: {}", path_text(p), read.error()));
  if (read->over) return fail(fmt::format("Cannot open {}: {}", path_text(p), platform::os_error(EFBIG)));
  return std::move(read->bytes);
}

}  // namespace

Result<ScaledImage> load_image_at_least(const platform::JudgedFile& file, const fs::path& p, std::uint32_t min_side) {
  VR_TRY(bytes, image_bytes(file, p));
  // Both attempts work on the bytes already read, so falling back to the full decode does not read
  // the file again.
  if (auto scaled = decode_jpeg_scaled(bytes, min_side)) return std::move(*scaled);
  auto img = decode_image(bytes, lower_extension(p));
  if (!img) return fail(fmt::format("Cannot decode {}: {}", path_text(p), img.error()));
  // Taken before the move below. A picture decoded in full has its file size as its own size.
  const std::uint32_t w = img->width, h = img->height;
  return ScaledImage{std::move(*img), w, h};
}

Result<Image> load_image(const fs::path& p) {
  VR_TRY(file, open_input(p, "Input image not found: "));
  return load_image(file, p);
}

Result<Image> load_image(const platform::JudgedFile& file, const fs::path& p) {
  VR_TRY(bytes, image_bytes(file, p));
  auto img = decode_image(bytes, lower_extension(p));
  if (!img) return fail(fmt::format("Cannot decode {}: {}", path_text(p), img.error()));
  return img;
}

Result<std::string> encode_image(const Image& img, std::string_view format, int quality) {
  // Each format's codec takes the channels it can hold.
  auto encoded = [&](const Image& layout, std::string_view name) -> Result<std::string> {
    VR_TRY(c, codecs());
    return c->encode(layout, name, quality);
  };
  if (format == "png") return encoded(img, "png");
  if (format == "jpg" || format == "jpeg") {
    // JPEG stores each side in 16 bits, so a larger picture has no valid encoding.
    if (img.width > 65535 || img.height > 65535) return fail("image is too large for JPEG (max 65535 pixels a side)");
    return encoded(jpeg_layout(img), "jpg");
  }
  // Grey is widened to RGB and grey with alpha to RGBA, so these two codecs are handed three or
  // four channels only. GIF below gets RGB, which drops any alpha.
  if (format == "bmp" || format == "webp") return encoded(to_channels(img, img.has_alpha() ? 4 : 3), format);
  if (format == "gif") return encoded(to_channels(img, 3), "gif");
  if (format == "tif" || format == "tiff") return encode_tiff(img);
  return fail(fmt::format("unsupported image format {}", format));
}

Status write_image(const Image& img, const fs::path& out) {
  // Encoding comes before the file is opened, because opening truncates it: an unsupported format
  // or a failed encode leaves an existing file as it was.
  auto bytes = encode_image(img, lower_extension(out));
  if (!bytes) return fail(fmt::format("Failed to write {}: {}", path_text(out), bytes.error()));
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) return fail(fmt::format("Failed to write {}: {}", path_text(out), platform::os_error(errno)));
  o.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // Flushing pushes the buffered bytes out now, so that a full disk shows up in the check below
  // and not unnoticed in the destructor.
  o.flush();
  if (!o) return fail(fmt::format("Failed to write {}: {}", path_text(out), platform::os_error(errno)));
  return {};
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, double box_w, double box_h) {
  // The tighter side sets one ratio for both. 1000x500 into 96x96 gives 0.096 and so 96x48;
  // 4000x10 gives 0.024, where the height of 0.24 rounds to 0 and is raised to 1. A box larger
  // than the picture enlarges it.
  const double r = std::min(box_w / w, box_h / h);
  auto side = [](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v))); };
  return {side(w * r), side(h * r)};
}

namespace {

// The weights for one axis, flattened into a single array. Output i is the sum of count[i] sources
// starting at first[i], each times its weight starting at offset[i]; first, count and offset
// therefore have one entry per output.
struct Taps {
  std::vector<int> first;  // per output index
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights from offset[i]
  std::vector<std::size_t> offset;
};

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula would be 0/0 at the centre, where its limit is 1.
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Taps lanczos_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = double(src) / dst;
  // When shrinking, the kernel is stretched by the scale so that every source pixel still has
  // influence. Going from 100 to 50 gives scale 2 and support 6: output 10 has its centre at 21
  // and takes sources 15 up to, not including, 27.
  const double support = 3.0 * std::max(1.0, scale);
  const double step = std::max(1.0, scale);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    // Cutting the window to the picture keeps the passes from reading outside the row or column;
    // the division by the sum below makes up for the weights lost here.
    lo = std::max(lo, 0);
    hi = std::min(hi, static_cast<int>(src));
    t.first.push_back(lo);
    t.offset.push_back(t.weights.size());
    double sum = 0;
    std::size_t start = t.weights.size();
    for (int k = lo; k < hi; ++k) {
      double w = lanczos3((k + 0.5 - centre) / step);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Scaled to add up to 1, so a flat area keeps its value, at the edges too.
    if (sum != 0)
      for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    t.count.push_back(hi - lo);
  }
  return t;
}

// Lanczos has negative weights, so a sum can fall below 0 or above 255 next to a sharp edge;
// without the clamp the cast would wrap it to the opposite extreme.
std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// One pass along rows (horizontal) from `src` (sw x h) into dst (dw x h), through taps.
void pass_rows(const std::uint8_t* src, std::uint32_t sw, std::uint32_t h, int c, const Taps& t, std::uint32_t dw,
               std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t(y) * sw * c;
    std::uint8_t* out = dst + std::size_t(y) * dw * c;
    for (std::uint32_t x = 0; x < dw; ++x) {
      // Room for four channels, the most an Image holds; only the first c are used.
      float acc[4] = {0, 0, 0, 0};
      const float* w = t.weights.data() + t.offset[x];
      const std::uint8_t* p = row + std::size_t(t.first[x]) * c;
      for (int k = 0; k < t.count[x]; ++k, p += c)
        for (int ch = 0; ch < c; ++ch) acc[ch] += w[k] * static_cast<float>(p[ch]);
      for (int ch = 0; ch < c; ++ch) out[std::size_t(x) * c + ch] = clamp8(acc[ch]);
    }
  }
}

void pass_cols(const std::uint8_t* src, std::uint32_t w, int c, const Taps& t, std::uint32_t dh, std::uint8_t* dst) {
  const std::size_t row = std::size_t(w) * c;
  // Adds up whole rows at once, so memory is walked in order and not in jumps of one row per
  // pixel. Channels need no separate handling, since each byte only meets bytes of its own column
  // and channel.
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = t.weights.data() + t.offset[y];
    for (int k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* s = src + (std::size_t(t.first[y]) + k) * row;
      const float f = wt[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += f * static_cast<float>(s[i]);
    }
    std::uint8_t* out = dst + std::size_t(y) * row;
    for (std::size_t i = 0; i < row; ++i) out[i] = clamp8(acc[i]);
  }
}

// Rows first, then columns, each through its own taps.
Image resize_by(const Image& img, std::uint32_t w, std::uint32_t h, const Taps& across, const Taps& down) {
  const int c = img.channels;
  // Already the new width but still the old height. `across` must therefore be built for img.width
  // to w and `down` for img.height to h, or the passes would index outside their buffers.
  std::vector<std::uint8_t> mid(std::size_t(w) * img.height * c);
  pass_rows(img.pixels.data(), img.width, img.height, c, across, w, mid.data());
  Image out;
  out.width = w;
  out.height = h;
  out.channels = c;
  out.pixels.resize(std::size_t(w) * h * c);
  pass_cols(mid.data(), w, c, down, h, out.pixels.data());
  return out;
}

}  // namespace

Image resize_lanczos(const Image& img, std::uint32_t w, std::uint32_t h) {
  if (w == img.width && h == img.height) return img;
  return resize_by(img, w, h, lanczos_taps(img.width, w), lanczos_taps(img.height, h));
}

namespace {

// Area weights along one axis: shrinking sends each source index to exactly one target;
// enlarging interpolates between the two nearest sources.
Taps area_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  if (dst <= src) {
    for (std::uint32_t i = 0; i < dst; ++i) {
      // Each range ends where the next begins, so no source is skipped or used twice: 5 to 2 gives
      // 0..2 with weights 1/2 and 2..5 with weights 1/3. The product is taken in 64 bits because
      // index times size can exceed 32.
      std::uint32_t lo = static_cast<std::uint32_t>(std::uint64_t(i) * src / dst);
      std::uint32_t hi = static_cast<std::uint32_t>(std::uint64_t(i + 1) * src / dst);
      if (hi <= lo) hi = lo + 1;
      t.first.push_back(static_cast<int>(lo));
      t.count.push_back(static_cast<int>(hi - lo));
      t.offset.push_back(t.weights.size());
      for (std::uint32_t k = lo; k < hi; ++k) t.weights.push_back(1.0f / static_cast<float>(hi - lo));
    }
    return t;
  }
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres are aligned, then held inside the source. From 2 to 4 the positions are -0.25,
    // 0.25, 0.75 and 1.25; the first and last are clamped to 0 and 1, and the second mixes the
    // sources 0.75 to 0.25.
    double pos = (i + 0.5) * src / dst - 0.5;
    pos = std::clamp(pos, 0.0, double(src - 1));
    std::uint32_t lo = static_cast<std::uint32_t>(std::floor(pos));
    std::uint32_t hi = std::min(lo + 1, src - 1);
    const float f = static_cast<float>(pos - lo);
    t.first.push_back(static_cast<int>(lo));
    t.offset.push_back(t.weights.size());
    // On the last source there is no right neighbour, so it is taken alone.
    if (hi == lo) {
      t.count.push_back(1);
      t.weights.push_back(1.0f);
    } else {
      t.count.push_back(2);
      t.weights.push_back(1.0f - f);
      t.weights.push_back(f);
    }
  }
  return t;
}

}  // namespace

Image resize_area(const Image& img, std::uint32_t w, std::uint32_t h) {
  return resize_by(img, w, h, area_taps(img.width, w), area_taps(img.height, h));
}

}  // namespace varnel::media
