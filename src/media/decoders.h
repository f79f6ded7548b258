// Image decoding from memory into a row-by-row sink.
//
// The format is recognised from the first bytes of the content (PNG, JPEG,
// WebP, GIF), never from a file name. Each decoder reports the declared
// dimensions to the sink before it allocates anything sized by them, so the
// sink can refuse an image that would not fit in memory. Rows are then
// delivered top to bottom as 8-bit samples. For GIF and animated WebP only the
// first frame is decoded; a GIF's canvas is never held whole (only its
// frame's rectangle), so a tiny file declaring a huge screen costs little.
//
// Not thread-safe per call; separate calls may run on separate threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace quillo::media {

// Interleaved 8-bit samples per pixel; the value is the channel count.
enum class PixelLayout : int { Grey = 1, GreyAlpha = 2, Rgb = 3, Rgba = 4 };

inline int channel_count(PixelLayout layout) { return static_cast<int>(layout); }

class ImageSink {
 public:
  virtual ~ImageSink() = default;

  // The dimensions the file declares. An error stops the decoding with that
  // text. Called once, before `start`.
  virtual Result<void> accept_header(std::uint64_t width, std::uint64_t height) = 0;

  // How many source pixels per side the sink allows a decoder to merge into
  // one delivered pixel by averaging whole blocks (1 = none, or 8). The JPEG
  // and GIF decoders use it: at 1/8 scale each delivered pixel is the mean
  // of one 8×8 block of the image (for GIF, with colours weighted by alpha).
  virtual int block_reduction() const = 0;

  // The raster about to be delivered: `width` × `height` pixels, each
  // standing for `reduction` × `reduction` source pixels (fewer at the right
  // and bottom edges when the image is not a multiple of the block).
  virtual Result<void> start(std::uint32_t width, std::uint32_t height, int reduction, PixelLayout layout) = 0;

  // One row of `width` pixels. Must not throw.
  virtual void row(const std::uint8_t* pixels) noexcept = 0;
};

// Decodes `bytes` into `sink`. The error text is the decoder's own (for
// instance libpng's or giflib's message) or one of the sink's.
Result<void> decode_image(std::span<const std::uint8_t> bytes, ImageSink& sink);

}  // namespace quillo::media
