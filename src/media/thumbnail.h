// Thumbnails: any supported image, decoded from memory, box-sampled to fit a
// 200 × 200 box, as 8-bit grey or RGB pixels ready for JPEG encoding.
//
// Pure functions; safe from any thread. Baseline JPEG and non-interlaced
// PNG rows stream through the scaler without the decoded image being held
// (a GIF holds at most its frame's colour indices, one byte a pixel, and a
// large one is merged 8 × 8 like a large JPEG); WebP and interlaced PNG are
// held decoded once, and libjpeg keeps a
// progressive JPEG's coefficients for the whole image. `kMaxImagePixels`
// bounds all of these.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace quillo::media {

inline constexpr std::uint32_t kThumbnailBox = 200;

// The largest image accepted, in pixels (width × height as the file
// declares them): 2^27, about 134 megapixels, which covers 100-megapixel
// camera photos while keeping a fully decoded RGBA image under 512 MiB.
// Larger images are refused before any pixel memory is allocated.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 27;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The thumbnail size for an image: s = min(box / width, box / height); each
// side is side × s rounded to nearest (halves up) and at least 1. Computed in
// exact integer arithmetic. Both inputs must be positive.
Size fit_to_box(std::uint64_t width, std::uint64_t height, std::uint32_t box = kThumbnailBox);

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;                  // 1 = grey, 3 = RGB
  std::vector<std::uint8_t> pixels;  // row-major, interleaved, no padding
  int reduction = 1;                 // source pixels per side behind each decoded pixel (8 when a JPEG was decoded at 1/8)
};

struct ThumbnailOptions {
  // Lets a large JPEG be decoded at 1/8 scale, where libjpeg turns each
  // 8 × 8 block into one pixel, the block's mean, from its DC coefficient
  // alone. Box sampling over block means is exact for boxes that align with
  // blocks; it is used only when every thumbnail pixel spans at least 24
  // source pixels per side, so that blocks cut by box edges stay a small
  // share. Camera photos qualify and decode several times faster.
  bool allow_reduced_jpeg_decoding = true;
};

// Decodes `image` (format from its content) and box-samples it to
// `fit_to_box`. Grey images stay grey; transparency is composited onto
// white. The error text is the decoder's, or says the image is too large.
Result<Raster> make_thumbnail(std::span<const std::uint8_t> image, ThumbnailOptions options = {});

}  // namespace quillo::media
