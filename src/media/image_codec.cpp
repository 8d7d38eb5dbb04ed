#include "media/image_codec.hpp"

#include <fmt/format.h>
#include <gif_lib.h>
// jpeglib.h uses FILE and size_t without including their headers.
#include <cstdio>
#include <jpeglib.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace varnel::media {

const std::vector<std::string_view> kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"};

namespace {

std::string sniff(std::string_view b) {
  auto at = [&](std::size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  if (at(0, "\x89PNG")) return "png";
  if (at(0, "\xFF\xD8\xFF")) return "jpg";
  if (at(0, "GIF8")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "tiff";
  return "";
}

// A private folder removed with everything in it when the call ends.
struct RemovedAfter {
  fs::path dir;
  ~RemovedAfter() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// libtiff reads and writes files; memory goes through a private temporary file.
Result<Image> decode_tiff(std::string_view bytes) {
  VR_TRY(dir, platform::make_private_temp_dir("media-tiff"));
  const RemovedAfter cleanup{dir};
  fs::path p = dir / "in.tif";
  {
    std::ofstream o(p, std::ios::binary);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(p.c_str(), "r");
  if (!t) return fail("not a readable TIFF image");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  Image img;
  img.width = w;
  img.height = h;
  img.channels = 4;
  img.pixels.resize(std::size_t(w) * h * 4);
  int ok = TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<std::uint32_t*>(img.pixels.data()), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok || w == 0 || h == 0) return fail("TIFF image data could not be decoded");
  return img;
}

Result<std::string> encode_tiff(const Image& img) {
  VR_TRY(dir, platform::make_private_temp_dir("media-tiff"));
  const RemovedAfter cleanup{dir};
  fs::path p = dir / "out.tif";
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (!t) return fail("cannot start the TIFF encoder");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, img.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  if (img.has_alpha()) {
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const std::size_t row = std::size_t(img.width) * img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y)
    if (TIFFWriteScanline(t, const_cast<std::uint8_t*>(img.pixels.data() + y * row), y, 0) < 0) {
      TIFFClose(t);
      return fail("TIFF encoding failed");
    }
  TIFFClose(t);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> encode_gif(const Image& src) {
  Image rgb = to_channels(src, 3);
  const std::size_t n = std::size_t(rgb.width) * rgb.height;
  std::vector<GifByteType> r(n), g(n), b(n), index(n);
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = rgb.pixels[i * 3];
    g[i] = rgb.pixels[i * 3 + 1];
    b[i] = rgb.pixels[i * 3 + 2];
  }
  int size = 256;
  GifColorType colors[256];
  if (GifQuantizeBuffer(rgb.width, rgb.height, &size, r.data(), g.data(), b.data(), index.data(), colors) == GIF_ERROR)
    return fail("GIF palette could not be built");
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, [](GifFileType* f, const GifByteType* data, int len) {
    static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    return len;
  }, &err);
  if (!gif) return fail(GifErrorString(err));
  ColorMapObject* map = GifMakeMapObject(256, colors);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(rgb.width), static_cast<int>(rgb.height), 8, 0, map) != GIF_ERROR &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(rgb.width), static_cast<int>(rgb.height), false, nullptr) != GIF_ERROR;
  for (std::uint32_t y = 0; ok && y < rgb.height; ++y)
    ok = EGifPutLine(gif, index.data() + std::size_t(y) * rgb.width, static_cast<int>(rgb.width)) != GIF_ERROR;
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
  if (!ok) return fail("GIF encoding failed");
  return out;
}

void stb_sink(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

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
  if (kind.empty()) kind = extension == "jpeg" ? "jpg" : extension == "tif" ? "tiff" : std::string(extension);
  if (kind == "webp") {
    WebPBitstreamFeatures f;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return fail("invalid WebP data");
    int w = 0, h = 0;
    Image img;
    img.channels = f.has_alpha ? 4 : 3;
    std::uint8_t* px = f.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h) : WebPDecodeRGB(data, bytes.size(), &w, &h);
    if (!px) return fail("invalid WebP data");
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.assign(px, px + std::size_t(w) * h * img.channels);
    WebPFree(px);
    return img;
  }
  if (kind == "tiff") return decode_tiff(bytes);
  if (kind == "png" || kind == "jpg" || kind == "gif" || kind == "bmp") {
    int w = 0, h = 0, c = 0;
    std::uint8_t* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                             &w, &h, &c, 0);
    if (!px) return fail(stbi_failure_reason() ? stbi_failure_reason() : "undecodable image data");
    Image img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.channels = c;
    img.pixels.assign(px, px + std::size_t(w) * h * c);
    stbi_image_free(px);
    return img;
  }
  return fail("The image format could not be determined");
}

namespace {

struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  Image out;
  std::optional<ScaledImage> result;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(static_cast<JpegState*>(c->client_data)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// A JPEG decoded at 1/2, 1/4 or 1/8 of its size, each pixel its block's own average, with
// both sides kept at least `min_side`; none when it is not a JPEG, would not shrink, or
// fails here (the ordinary decoder then answers).
std::optional<ScaledImage> decode_jpeg_scaled(std::string_view bytes, std::uint32_t min_side) {
  if (sniff(bytes) != "jpg") return std::nullopt;
  // On the heap: what longjmp leaves behind must not be a local changed after setjmp.
  auto* st = new JpegState;
  st->info.err = jpeg_std_error(&st->err);
  st->err.error_exit = jpeg_fail;
  st->err.output_message = jpeg_quiet;
  st->info.client_data = st;
  if (setjmp(st->jump) == 0) {
    jpeg_create_decompress(&st->info);
    jpeg_mem_src(&st->info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&st->info, TRUE);
    const std::uint32_t fw = st->info.image_width, fh = st->info.image_height;
    unsigned denom = 1;
    while (denom < 8 && fw / (denom * 2) >= min_side && fh / (denom * 2) >= min_side) denom *= 2;
    if (denom > 1) {
      st->info.scale_num = 1;
      st->info.scale_denom = denom;
      st->info.out_color_space = st->info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
      jpeg_start_decompress(&st->info);
      st->out.width = st->info.output_width;
      st->out.height = st->info.output_height;
      st->out.channels = st->info.output_components;
      const std::size_t stride = std::size_t(st->out.width) * st->out.channels;
      st->out.pixels.resize(stride * st->out.height);
      while (st->info.output_scanline < st->info.output_height) {
        JSAMPROW row = st->out.pixels.data() + stride * st->info.output_scanline;
        jpeg_read_scanlines(&st->info, &row, 1);
      }
      jpeg_finish_decompress(&st->info);
      st->result = ScaledImage{std::move(st->out), fw, fh};
    }
  }
  jpeg_destroy_decompress(&st->info);
  std::optional<ScaledImage> result = std::move(st->result);
  delete st;
  return result;
}

}  // namespace

Result<ScaledImage> load_image_at_least(const fs::path& p, std::uint32_t min_side) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot open {}: {}", path_text(p), platform::os_error(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail(fmt::format("Cannot detect image format for {}: {}", path_text(p), platform::os_error(errno)));
  if (auto scaled = decode_jpeg_scaled(bytes, min_side)) return std::move(*scaled);
  auto img = decode_image(bytes, lower_extension(p));
  if (!img) return fail(fmt::format("Cannot decode {}: {}", path_text(p), img.error()));
  const std::uint32_t w = img->width, h = img->height;
  return ScaledImage{std::move(*img), w, h};
}

Result<Image> load_image(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot open {}: {}", path_text(p), platform::os_error(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail(fmt::format("Cannot detect image format for {}: {}", path_text(p), platform::os_error(errno)));
  auto img = decode_image(bytes, lower_extension(p));
  if (!img) return fail(fmt::format("Cannot decode {}: {}", path_text(p), img.error()));
  return img;
}

Result<std::string> encode_image(const Image& img, std::string_view format, int quality) {
  std::string out;
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  if (format == "png") {
    if (!stbi_write_png_to_func(stb_sink, &out, w, h, img.channels, img.pixels.data(), w * img.channels))
      return fail("PNG encoding failed");
    return out;
  }
  if (format == "jpg" || format == "jpeg") {
    if (img.width > 65535 || img.height > 65535) return fail("image is too large for JPEG (max 65535 pixels a side)");
    Image j = jpeg_layout(img);
    if (!stbi_write_jpg_to_func(stb_sink, &out, w, h, j.channels, j.pixels.data(), quality))
      return fail("JPEG encoding failed");
    return out;
  }
  if (format == "bmp") {
    Image b = to_channels(img, img.has_alpha() ? 4 : 3);
    if (!stbi_write_bmp_to_func(stb_sink, &out, w, h, b.channels, b.pixels.data())) return fail("BMP encoding failed");
    return out;
  }
  if (format == "webp") {
    Image x = to_channels(img, img.has_alpha() ? 4 : 3);
    std::uint8_t* data = nullptr;
    std::size_t n = x.channels == 4 ? WebPEncodeLosslessRGBA(x.pixels.data(), w, h, w * 4, &data)
                                    : WebPEncodeLosslessRGB(x.pixels.data(), w, h, w * 3, &data);
    if (n == 0) return fail("WebP encoding failed");
    out.assign(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
  }
  if (format == "gif") return encode_gif(img);
  if (format == "tif" || format == "tiff") return encode_tiff(img);
  return fail(fmt::format("unsupported image format {}", format));
}

Status write_image(const Image& img, const fs::path& out) {
  auto bytes = encode_image(img, lower_extension(out));
  if (!bytes) return fail(fmt::format("Failed to write {}: {}", path_text(out), bytes.error()));
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) return fail(fmt::format("Failed to write {}: {}", path_text(out), platform::os_error(errno)));
  o.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  o.flush();
  if (!o) return fail(fmt::format("Failed to write {}: {}", path_text(out), platform::os_error(errno)));
  return {};
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, double box_w, double box_h) {
  const double r = std::min(box_w / w, box_h / h);
  auto side = [](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v))); };
  return {side(w * r), side(h * r)};
}

namespace {

struct Taps {
  std::vector<int> first;       // per output index
  std::vector<int> count;
  std::vector<float> weights;   // count[i] weights from offset[i]
  std::vector<std::size_t> offset;
};

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Taps lanczos_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = double(src) / dst;
  const double support = 3.0 * std::max(1.0, scale);
  const double step = std::max(1.0, scale);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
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
    if (sum != 0)
      for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    t.count.push_back(hi - lo);
  }
  return t;
}

std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// One pass along rows (horizontal) from `src` (sw x h) into dst (dw x h), through taps.
void pass_rows(const std::uint8_t* src, std::uint32_t sw, std::uint32_t h, int c, const Taps& t, std::uint32_t dw,
               std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t(y) * sw * c;
    std::uint8_t* out = dst + std::size_t(y) * dw * c;
    for (std::uint32_t x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = t.weights.data() + t.offset[x];
      const std::uint8_t* p = row + std::size_t(t.first[x]) * c;
      for (int k = 0; k < t.count[x]; ++k, p += c)
        for (int ch = 0; ch < c; ++ch) acc[ch] += w[k] * p[ch];
      for (int ch = 0; ch < c; ++ch) out[std::size_t(x) * c + ch] = clamp8(acc[ch]);
    }
  }
}

void pass_cols(const std::uint8_t* src, std::uint32_t w, int c, const Taps& t, std::uint32_t dh, std::uint8_t* dst) {
  const std::size_t row = std::size_t(w) * c;
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = t.weights.data() + t.offset[y];
    for (int k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* s = src + (std::size_t(t.first[y]) + k) * row;
      const float f = wt[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += f * s[i];
    }
    std::uint8_t* out = dst + std::size_t(y) * row;
    for (std::size_t i = 0; i < row; ++i) out[i] = clamp8(acc[i]);
  }
}

// Rows first, then columns, each through its own taps.
Image resize_by(const Image& img, std::uint32_t w, std::uint32_t h, const Taps& across, const Taps& down) {
  const int c = img.channels;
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
    double pos = (i + 0.5) * src / dst - 0.5;
    pos = std::clamp(pos, 0.0, double(src - 1));
    std::uint32_t lo = static_cast<std::uint32_t>(std::floor(pos));
    std::uint32_t hi = std::min(lo + 1, src - 1);
    const float f = static_cast<float>(pos - lo);
    t.first.push_back(static_cast<int>(lo));
    t.offset.push_back(t.weights.size());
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
