// Reading and writing image files and resizing them, for the image tools: decoded
// pixels are 8-bit, one to four channels (grey, grey+alpha, RGB, RGBA). Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "media/image.hpp"
#include "media/media_paths.hpp"

namespace varnel::media {

extern const std::vector<std::string_view> kImageExtensions;

// The most an image file may hold to be decoded: it is read whole before decoding.
inline constexpr std::uint64_t kImageFileCap = 256ull * 1024 * 1024;

// The image of `file`, opened for `p` (open_input): the content decides the format, the
// extension only when no signature is known.
Result<Image> load_image(const platform::JudgedFile& file, const fs::path& p);
// The image at `p`, opened as an input is (open_input).
Result<Image> load_image(const fs::path& p);
// As load_image, but a JPEG may come at 1/2, 1/4 or 1/8 of its size while both sides
// stay at least `min_side`.
Result<ScaledImage> load_image_at_least(const platform::JudgedFile& file, const fs::path& p, std::uint32_t min_side);
Result<Image> decode_image(std::string_view bytes, std::string_view extension);
// Writes by the (case-insensitive) extension; "Failed to write {}: {}" on failure.
Status write_image(const Image& img, const fs::path& out);
// Encodes by a lower-case format name ("png", "jpg", …); JPEG uses `quality`.
Result<std::string> encode_image(const Image& img, std::string_view format, int quality = 75);

Image to_channels(const Image& img, int channels);
// For JPEG: 8-bit grey or RGB, alpha dropped as it stands.
Image jpeg_layout(const Image& img);

// Separable Lanczos3 to exactly w by h (the support widens when shrinking).
Image resize_lanczos(const Image& img, std::uint32_t w, std::uint32_t h);
// Area average when shrinking (each source pixel counts once), linear when enlarging.
Image resize_area(const Image& img, std::uint32_t w, std::uint32_t h);
// The fit of w by h into a box, aspect kept, each side at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, double box_w, double box_h);

}  // namespace varnel::media
