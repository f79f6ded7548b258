// Small real images for the media tests, written by the real codecs
// (libpng, libjpeg, libwebp, giflib), and a JPEG reader for checking
// thumbnails independently of the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillo::testing {

using Bytes = std::vector<std::uint8_t>;

// Interleaved 8-bit pixels, `channels` per pixel (1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> data;

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return data.data() + (std::size_t{y} * width + x) * channels;
  }
};

// Every pixel the same `value` (one sample per channel).
Pixels solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> value);
// Each pixel from `f(x, y, channel)`.
Pixels generate(std::uint32_t width, std::uint32_t height, int channels,
                const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& f);

struct PngOptions {
  bool interlaced = false;
  bool sixteen_bit = false;  // each sample written as value·257
};
Bytes png(const Pixels& pixels, PngOptions options = {});
// A palette PNG: `indices` one byte per pixel into `palette` (RGB triples);
// `transparent_index` (if ≥ 0) gets alpha 0 through a tRNS chunk.
Bytes palette_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
                  const std::vector<std::uint8_t>& palette, int transparent_index = -1);
// A PNG whose IHDR declares `width` × `height` with a tiny RGB IDAT that
// holds at most two rows: the shape of a small file claiming huge dimensions.
Bytes png_declaring(std::uint32_t width, std::uint32_t height);

Bytes jpeg(const Pixels& pixels, int quality = 90);  // 1 or 3 channels; colour as 4:2:0

Bytes webp_lossless(const Pixels& pixels);  // 3 or 4 channels
Bytes webp_lossy(const Pixels& pixels, float quality = 90);
Bytes webp_animated(const std::vector<Pixels>& frames);  // RGBA frames of equal size

struct GifOptions {
  bool interlaced = false;
  int transparent_index = -1;
};
// `indices` one byte per pixel into `palette` (RGB triples, 2 to 256 colours).
Bytes gif(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
          const std::vector<std::uint8_t>& palette, GifOptions options = {});

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  bool grey_colour_space = false;
  std::vector<std::uint8_t> pixels;  // as stored: grey or RGB
};
// Empty `pixels` and width 0 when the bytes are not a JPEG.
DecodedJpeg read_jpeg(const Bytes& bytes);

std::string to_string(const Bytes& bytes);
Bytes to_bytes(const std::string& text);

}  // namespace quillo::testing
