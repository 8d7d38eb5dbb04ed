// jpeglib.h uses FILE and size_t without including their headers.
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <csetjmp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/loaded/image_codec_table.hpp"
#include "platform/module_api.hpp"

namespace varnel::media {

namespace {

// WebP goes to libwebp; every other kind goes to stb_image, which detects the format from the
// bytes, so a wrong `kind` among those still decodes. Either way the library's buffer is copied
// into the Image and then released with that library's own free function.
Result<Image> decode(std::string_view bytes, std::string_view kind) {
  if (kind == "webp") {
    WebPBitstreamFeatures f;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return fail("invalid WebP data");
    int w = 0, h = 0;
    Image img;
    // The channel count must match the decoder chosen below, 4 for RGBA and 3 for RGB, because the
    // copy length is computed from it.
    img.channels = f.has_alpha ? 4 : 3;
    std::uint8_t* px =
        f.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h) : WebPDecodeRGB(data, bytes.size(), &w, &h);
    if (!px) return fail("invalid WebP data");
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.assign(px, px + std::size_t(w) * h * img.channels);
    WebPFree(px);
    return img;
  }
  int w = 0, h = 0, c = 0;
  // The final 0 asks for the image's own channel count, which comes back in `c`: 1 for grey, 2
  // with alpha, 3 for RGB, 4 for RGBA.
  std::uint8_t* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                           static_cast<int>(bytes.size()), &w, &h, &c, 0);
  if (!px) return fail(stbi_failure_reason() ? stbi_failure_reason() : "undecodable image data");
  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.channels = c;
  img.pixels.assign(px, px + std::size_t(w) * h * c);
  stbi_image_free(px);
  return img;
}

struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  Image out;
  // Set as the last step of a scaled decode, so a jump out of an earlier library call leaves it
  // empty and the caller gets none.
  std::optional<ScaledImage> result;
};

// libjpeg's default handler ends the process; this one returns to the setjmp point instead,
// finding it through `client_data`. The jump skips destructors, so the block under setjmp must
// hold no local that needs one.
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(static_cast<JpegState*>(c->client_data)->jump, 1); }
// Drops the messages libjpeg would otherwise print to stderr.
void jpeg_quiet(j_common_ptr) {}

// Each pixel its block's own average.
std::optional<ScaledImage> decode_jpeg_scaled(std::string_view bytes, std::uint32_t min_side) {
  // On the heap: what longjmp leaves behind must not be a local changed after setjmp.
  auto st = std::make_unique<JpegState>();
  // The error manager has to be in place before jpeg_create_decompress, which can itself report an
  // error. That call clears the rest of the struct but keeps `err` and `client_data`.
  st->info.err = jpeg_std_error(&st->err);
  st->err.error_exit = jpeg_fail;
  st->err.output_message = jpeg_quiet;
  st->info.client_data = st.get();
  // The first pass returns 0. An error in a library call below returns here a second time with 1,
  // skips the block and goes straight to the cleanup.
  if (setjmp(st->jump) == 0) {
    jpeg_create_decompress(&st->info);
    jpeg_mem_src(&st->info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&st->info, TRUE);
    const std::uint32_t fw = st->info.image_width, fh = st->info.image_height;
    // Doubles while both sides stay at or above `min_side`. For 4000x3000 and 700: 1/2 gives 1500
    // and 1/4 gives 750 on the short side, 1/8 would give 375, so denom stops at 4. If it stays 1,
    // nothing is decoded.
    unsigned denom = 1;
    while (denom < 8 && fw / (denom * 2) >= min_side && fh / (denom * 2) >= min_side) denom *= 2;
    if (denom > 1) {
      st->info.scale_num = 1;
      st->info.scale_denom = denom;
      // One component stays grey, the rest are requested as RGB; a conversion libjpeg lacks raises
      // an error and so yields no result.
      st->info.out_color_space = st->info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
      jpeg_start_decompress(&st->info);
      // The output size is read after the start call because libjpeg settles it there, rounding
      // up: 1001 wide at 1/2 gives 501.
      st->out.width = st->info.output_width;
      st->out.height = st->info.output_height;
      st->out.channels = st->info.output_components;
      const std::size_t stride = std::size_t(st->out.width) * st->out.channels;
      st->out.pixels.resize(stride * st->out.height);
      while (st->info.output_scanline < st->info.output_height) {
        // jpeg_read_scanlines advances `output_scanline`, which both places the next row and ends
        // the loop.
        JSAMPROW row = st->out.pixels.data() + stride * st->info.output_scanline;
        jpeg_read_scanlines(&st->info, &row, 1);
      }
      jpeg_finish_decompress(&st->info);
      st->result = ScaledImage{std::move(st->out), fw, fh};
    }
  }
  // Reached on success, on no shrink and after a jump; it copes with a struct whose creation did
  // not finish because `info` starts zeroed.
  jpeg_destroy_decompress(&st->info);
  return std::move(st->result);
}

Result<Image> decode_tiff_file(const std::string& path) {
  // The handlers are global to libtiff, so the silence also covers later encode_tiff_file calls.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return fail("not a readable TIFF image");
  // A tag that is absent leaves its 0, which the check after closing refuses.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  Image img;
  img.width = w;
  img.height = h;
  img.channels = 4;
  // Widening first keeps the product out of 32 bits: 40000 x 30000 x 4 is 4,800,000,000.
  img.pixels.resize(std::size_t(w) * h * 4);
  // libtiff converts whatever layout the file has to four 8-bit samples per pixel, hence the fixed
  // 4 channels. The orientation puts the top row first; its plain RGBA call would start at the
  // bottom.
  int ok =
      TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<std::uint32_t*>(img.pixels.data()), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok || w == 0 || h == 0) return fail("TIFF image data could not be decoded");
  return img;
}

Status encode_tiff_file(const Image& img, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return fail("cannot start the TIFF encoder");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, img.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // The default strip size is computed from the width, sample count and bit depth, so those tags
  // are set first.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  if (img.has_alpha()) {
    // Declares the extra sample as alpha that is not multiplied into the colours.
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Rows are packed without padding: 100 pixels of 3 channels make 300 bytes, so row 2 starts at
  // byte 600.
  const std::size_t row = std::size_t(img.width) * img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y)
    if (TIFFWriteScanline(t, const_cast<std::uint8_t*>(img.pixels.data() + y * row), y, 0) < 0) {
      TIFFClose(t);
      return fail("TIFF encoding failed");
    }
  TIFFClose(t);
  return {};
}

// Needs exactly three channels per pixel, as the split into planes steps by 3. The quantizer takes
// separate planes and returns one palette index per pixel.
Result<std::string> encode_gif(const Image& rgb) {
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
  // The encoder keeps a pointer to `out` and appends to it through the callback, so `out` must
  // outlive the close below.
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* data, int len) {
        static_cast<std::string*>(f->UserData)
            ->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        return len;
      },
      &err);
  if (!gif) return fail(GifErrorString(err));
  // A colour map needs a power of two entries, so the full 256 is used and not `size`, which the
  // quantizer may have lowered.
  ColorMapObject* map = GifMakeMapObject(256, colors);
  // The order is fixed by the format: screen, image, then rows. The image passes no map of its own
  // and so uses the screen's.
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(rgb.width), static_cast<int>(rgb.height), 8, 0, map) != GIF_ERROR &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(rgb.width), static_cast<int>(rgb.height), false, nullptr) !=
                GIF_ERROR;
  for (std::uint32_t y = 0; ok && y < rgb.height; ++y)
    ok = EGifPutLine(gif, index.data() + std::size_t(y) * rgb.width, static_cast<int>(rgb.width)) != GIF_ERROR;
  GifFreeMapObject(map);
  // Closing writes the trailer into `out` and frees `gif`, so it precedes the return on both
  // outcomes.
  EGifCloseFile(gif, &err);
  if (!ok) return fail("GIF encoding failed");
  return out;
}

// stb may call this many times for one image; the pieces are appended in order.
void stb_sink(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// `quality` matters to the JPEG branch alone; PNG, BMP and GIF take none, and WebP is written
// lossless.
Result<std::string> encode(const Image& img, std::string_view format, int quality) {
  std::string out;
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  if (format == "png") {
    if (!stbi_write_png_to_func(stb_sink, &out, w, h, img.channels, img.pixels.data(), w * img.channels))
      return fail("PNG encoding failed");
    return out;
  }
  if (format == "jpg") {
    if (!stbi_write_jpg_to_func(stb_sink, &out, w, h, img.channels, img.pixels.data(), quality))
      return fail("JPEG encoding failed");
    return out;
  }
  if (format == "bmp") {
    if (!stbi_write_bmp_to_func(stb_sink, &out, w, h, img.channels, img.pixels.data()))
      return fail("BMP encoding failed");
    return out;
  }
  if (format == "webp") {
    std::uint8_t* data = nullptr;
    // Any count other than 4 is read as three bytes per pixel, so the image must already be RGB or
    // RGBA.
    std::size_t n = img.channels == 4 ? WebPEncodeLosslessRGBA(img.pixels.data(), w, h, w * 4, &data)
                                      : WebPEncodeLosslessRGB(img.pixels.data(), w, h, w * 3, &data);
    if (n == 0) return fail("WebP encoding failed");
    out.assign(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
  }
  // Whatever format is left is encoded as GIF, without checking the name.
  return encode_gif(img);
}

// `size` is not listed and so keeps its default, the size of the table as this module was built.
const ImageCodecTable kTable{.decode = decode,
                             .decode_jpeg_scaled = decode_jpeg_scaled,
                             .decode_tiff_file = decode_tiff_file,
                             .encode_tiff_file = encode_tiff_file,
                             .encode = encode};

}  // namespace

}  // namespace varnel::media

VARNEL_MODULE_API(varnel::media::kTable)
