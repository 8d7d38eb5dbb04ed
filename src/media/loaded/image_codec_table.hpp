// The table of the image codec module (libvarnel_image_codec.so), which holds the code that
// needs the image libraries (WebP, TIFF, JPEG, GIF, stb); media/image_codec.cpp loads it on
// the first image it decodes or encodes. Failures carry the library's or the codec's text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "media/image.hpp"

namespace varnel::media {

struct ImageCodecTable {
  std::size_t size = sizeof(ImageCodecTable);
  // `kind` is "webp", "png", "jpg", "gif" or "bmp".
  Result<Image> (*decode)(std::string_view bytes, std::string_view kind) = nullptr;
  // A JPEG at 1/2, 1/4 or 1/8 of its size with both sides at least `min_side`; none when
  // it would not shrink or fails here.
  std::optional<ScaledImage> (*decode_jpeg_scaled)(std::string_view bytes, std::uint32_t min_side) = nullptr;
  // libtiff reads and writes files only: the caller owns the file's private folder.
  Result<Image> (*decode_tiff_file)(const std::string& path) = nullptr;
  Status (*encode_tiff_file)(const Image& img, const std::string& path) = nullptr;
  // `format` is "png", "jpg", "bmp", "webp" or "gif", the image already in the channels
  // the format takes (gif: RGB).
  Result<std::string> (*encode)(const Image& img, std::string_view format, int quality) = nullptr;
};

}  // namespace varnel::media
