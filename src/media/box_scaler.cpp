/*
 * Implements the streaming box resize. make_spans precomputes, for each output column and each
 * output row, the inclusive source range of its box and the weights of the box's edge pixels.
 * resample_row averages each pushed source row horizontally into row_sums_. push_row then adds
 * that row, with its vertical weight, into every output row whose box it touches. finish rounds
 * the accumulated floats to bytes. Rows must come top to bottom, since first_open_row_ only moves
 * forward.
 */
#include "media/box_scaler.h"

#include <algorithm>
#include <cmath>

namespace quillo::media {

std::vector<BoxScaler::Span> BoxScaler::make_spans(std::uint32_t source_count, double source_extent,
                                                   std::uint32_t output_count) {
  // Example: 10 source pixels to 4 outputs gives a box of 2.5. Output 1 covers [2.5, 5.0): first 2
  // with weight 0.5, pixel 3 whole, last 4 with weight 1.0, and scale 0.4.
  std::vector<Span> spans(output_count);
  const double box = source_extent / output_count;
  for (std::uint32_t j = 0; j < output_count; ++j) {
    const double start = j * box;
    // The last box ends exactly at the extent, so rounding in j·box cannot leave the end
    // uncovered.
    const double end = j + 1 == output_count ? source_extent : (j + 1) * box;
    auto first = static_cast<std::uint32_t>(std::floor(start));
    auto last = static_cast<std::uint32_t>(std::ceil(end)) - 1;
    // The clamps keep indices inside the source when ceil reaches past it; a box inside one pixel
    // collapses to that pixel with weight 1.
    last = std::min(last, source_count - 1);
    first = std::min(first, last);
    Span span;
    span.first = first;
    span.last = last;
    if (first == last) {
      span.first_weight = span.last_weight = 1;
      span.scale = 1;
    } else {
      span.first_weight = static_cast<float>((first + 1) - start);
      span.last_weight = static_cast<float>(end - last);
      span.scale = static_cast<float>(1.0 / (end - start));
    }
    spans[j] = span;
  }
  return spans;
}

BoxScaler::BoxScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t output_width,
                     std::uint32_t output_height, int channels, double source_extent_x, double source_extent_y)
    : source_width_(source_width),
      source_height_(source_height),
      output_width_(output_width),
      output_height_(output_height),
      channels_(channels) {
  // A non-positive or too-large extent falls back to the pixel count, which is how the default 0
  // selects the whole source.
  if (source_extent_x <= 0 || source_extent_x > source_width) source_extent_x = source_width;
  if (source_extent_y <= 0 || source_extent_y > source_height) source_extent_y = source_height;
  columns_ = make_spans(source_width, source_extent_x, output_width);
  rows_ = make_spans(source_height, source_extent_y, output_height);
  row_sums_.assign(std::size_t{output_width} * channels, 0.0f);
  accumulated_.assign(std::size_t{output_width} * output_height * channels, 0.0f);
}

void BoxScaler::resample_row(const std::uint8_t* row) {
  const int c = channels_;
  float* out = row_sums_.data();
  for (const Span& span : columns_) {
    const std::uint8_t* p = row + std::size_t{span.first} * c;
    if (span.first == span.last) {
      for (int k = 0; k < c; ++k) out[k] = p[k];
    } else {
      // Whole pixels inside the box sum exactly in integers; only the two
      // cut pixels need fractional weights.
      std::uint64_t inner[3] = {0, 0, 0};
      // q walks the pixels strictly between first and last; for one channel, each byte is a pixel
      // and inner[0] holds the sum.
      const std::uint8_t* q = p + c;
      const std::uint8_t* end = row + std::size_t{span.last} * c;
      if (c == 3) {
        for (; q < end; q += 3) {
          inner[0] += q[0];
          inner[1] += q[1];
          inner[2] += q[2];
        }
      } else {
        for (; q < end; ++q) inner[0] += q[0];
      }
      for (int k = 0; k < c; ++k) {
        out[k] = (p[k] * span.first_weight + static_cast<float>(inner[k]) + end[k] * span.last_weight) * span.scale;
      }
    }
    out += c;
  }
}

void BoxScaler::push_row(const std::uint8_t* row) {
  if (next_row_ >= source_height_) return;
  const std::uint32_t y = next_row_++;
  // Skip output rows whose boxes ended before this source row.
  while (first_open_row_ < output_height_ && rows_[first_open_row_].last < y) ++first_open_row_;
  if (first_open_row_ >= output_height_ || rows_[first_open_row_].first > y) return;

  resample_row(row);
  const std::size_t stride = std::size_t{output_width_} * channels_;
  for (std::uint32_t j = first_open_row_; j < output_height_ && rows_[j].first <= y; ++j) {
    const Span& span = rows_[j];
    if (span.last < y) continue;
    // A source row at a box's top or bottom edge uses that edge's covered fraction; rows in
    // between count fully.
    float weight = y == span.first ? span.first_weight : (y == span.last ? span.last_weight : 1.0f);
    weight *= span.scale;
    float* acc = accumulated_.data() + j * stride;
    for (std::size_t i = 0; i < stride; ++i) acc[i] += row_sums_[i] * weight;
  }
}

std::vector<std::uint8_t> BoxScaler::finish() const {
  std::vector<std::uint8_t> out(accumulated_.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Adding 0.5 and flooring rounds to nearest; the clamp keeps float error from wrapping the
    // byte.
    float value = std::floor(accumulated_[i] + 0.5f);
    out[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
  }
  return out;
}

}  // namespace quillo::media
