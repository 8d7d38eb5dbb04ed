// Decoded pixels as the image tools hand them around: 8-bit, one to four channels (grey,
// grey+alpha, RGB, RGBA). A plain value.
#pragma once
#include <cstdint>
#include <vector>

namespace varnel::media {

struct Image {
  std::uint32_t width = 0, height = 0;
  int channels = 4;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, channels interleaved
  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// An image and the size it has in its file, which may be larger: a sampler that needs
// only a small picture can skip decoding most of a large JPEG.
struct ScaledImage {
  Image image;
  std::uint32_t full_width = 0, full_height = 0;
};

}  // namespace varnel::media
