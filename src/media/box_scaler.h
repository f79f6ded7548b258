// Box-sampling resize of a raster delivered one row at a time.
//
// Every output pixel is the area-weighted average of the source pixels its
// box covers: output column j covers source columns [j·E/D, (j+1)·E/D) where
// E is the source extent and D the output width (rows likewise). Source
// pixels cut by a box edge count with the covered fraction. When the output
// is larger than the source, a box covers part of one or two pixels, so
// enlarging repeats pixels, blending only across a shared edge.
//
// The source extent may be smaller than the number of source pixels: a
// decoder that delivers each 8×8 block of a W-pixel-wide image as one pixel
// sends ceil(W/8) pixels spanning an extent of W/8, and the last, partial
// block then weighs only as much as the source pixels it stands for.
//
// Memory: one row of horizontal sums plus the output in floats; the source
// is never held. Not thread-safe; one scaler per image.
#pragma once

#include <cstdint>
#include <vector>

namespace quillo::media {

class BoxScaler {
 public:
  // `channels` is 1 (grey) or 3 (RGB), interleaved. Extents default to the
  // pixel counts and must be positive and no larger than them.
  BoxScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
            std::uint32_t output_height, int channels, double source_extent_x = 0, double source_extent_y = 0);

  // Source rows, top to bottom, `source_width * channels` bytes each. Rows
  // beyond `source_height` are ignored.
  void push_row(const std::uint8_t* row);

  std::uint32_t rows_received() const { return next_row_; }

  // The output, rounded to the nearest level: `output_width * output_height
  // * channels` bytes, row-major. Call after the last row.
  std::vector<std::uint8_t> finish() const;

 private:
  // The source pixels one output pixel covers: `first..last` inclusive; the
  // two end pixels weigh `first_weight` and `last_weight` (full pixels in
  // between weigh 1), and the sum is scaled by `scale` (1 / box size).
  struct Span {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    float first_weight = 1;
    float last_weight = 1;
    float scale = 1;
  };
  static std::vector<Span> make_spans(std::uint32_t source_count, double source_extent, std::uint32_t output_count);

  void resample_row(const std::uint8_t* row);

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  std::uint32_t output_width_;
  std::uint32_t output_height_;
  int channels_;
  std::vector<Span> columns_;
  std::vector<Span> rows_;
  std::vector<float> row_sums_;    // one source row resampled horizontally
  std::vector<float> accumulated_; // the output, still as weighted sums
  std::uint32_t next_row_ = 0;
  std::uint32_t first_open_row_ = 0;  // first output row that may still receive source rows
};

}  // namespace quillo::media
