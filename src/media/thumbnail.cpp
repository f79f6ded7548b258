#include "media/thumbnail.h"

#include <new>
#include <optional>
#include <string>

#include "media/box_scaler.h"
#include "media/decoders.h"

namespace quillo::media {

namespace {

// A box edge that cuts an 8×8 block weighs the block's pixels as if they
// were all equal to its mean. With at least three blocks per box on each
// axis the cut blocks are a small share of every box and the result stays
// within JPEG's own noise of the exact average; narrower boxes decode fully.
constexpr std::uint64_t kMinBoxForBlockMeans = 24;

std::uint64_t rounded_quotient(std::uint64_t numerator, std::uint64_t denominator) {
  // Nearest integer to numerator / denominator, halves up.
  return (2 * numerator + denominator) / (2 * denominator);
}

// Composites onto white: a thumbnail has no alpha, and the chat shows it on
// a light surface, where white reads as "nothing there". Leaving the colour
// values alone instead would show whatever a writer left under fully
// transparent pixels, often black.
std::uint8_t over_white(unsigned value, unsigned alpha) {
  return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

class ThumbnailSink final : public ImageSink {
 public:
  explicit ThumbnailSink(ThumbnailOptions options) : options_(options) {}

  Result<void> accept_header(std::uint64_t width, std::uint64_t height) override {
    if (width == 0 || height == 0) return make_error("the image has no pixels");
    if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
      return make_error("the image declares " + std::to_string(width) + "x" + std::to_string(height) +
                        " pixels, more than the limit of " + std::to_string(kMaxImagePixels) + " pixels");
    }
    width_ = width;
    height_ = height;
    size_ = fit_to_box(width, height);
    return {};
  }

  int block_reduction() const override {
    if (!options_.allow_reduced_jpeg_decoding) return 1;
    return width_ >= kMinBoxForBlockMeans * size_.width && height_ >= kMinBoxForBlockMeans * size_.height ? 8 : 1;
  }

  Result<void> start(std::uint32_t width, std::uint32_t height, int reduction, PixelLayout layout) override {
    layout_ = layout;
    reduction_ = reduction;
    const int out_channels = layout == PixelLayout::Grey || layout == PixelLayout::GreyAlpha ? 1 : 3;
    // The extent in delivered pixels: with 1/8 decoding a partial block at
    // the right or bottom edge stands for fewer than 8 source pixels.
    const double extent_x = static_cast<double>(width_) / reduction;
    const double extent_y = static_cast<double>(height_) / reduction;
    scaler_.emplace(width, height, size_.width, size_.height, out_channels, extent_x, extent_y);
    height_delivered_ = height;
    width_delivered_ = width;
    if (layout == PixelLayout::GreyAlpha || layout == PixelLayout::Rgba) {
      flattened_.resize(std::size_t{width} * out_channels);
    }
    return {};
  }

  void row(const std::uint8_t* pixels) noexcept override {
    switch (layout_) {
      case PixelLayout::Grey:
      case PixelLayout::Rgb:
        scaler_->push_row(pixels);
        return;
      case PixelLayout::GreyAlpha:
        for (std::uint32_t x = 0; x < width_delivered_; ++x) {
          flattened_[x] = over_white(pixels[2 * x], pixels[2 * x + 1]);
        }
        break;
      case PixelLayout::Rgba:
        for (std::uint32_t x = 0; x < width_delivered_; ++x) {
          const std::uint8_t* p = pixels + 4 * std::size_t{x};
          std::uint8_t* out = flattened_.data() + 3 * std::size_t{x};
          out[0] = over_white(p[0], p[3]);
          out[1] = over_white(p[1], p[3]);
          out[2] = over_white(p[2], p[3]);
        }
        break;
    }
    scaler_->push_row(flattened_.data());
  }

  Result<Raster> finish() const {
    if (!scaler_ || scaler_->rows_received() < height_delivered_) return make_error("the image data ends early");
    Raster raster;
    raster.width = size_.width;
    raster.height = size_.height;
    raster.channels = layout_ == PixelLayout::Grey || layout_ == PixelLayout::GreyAlpha ? 1 : 3;
    raster.pixels = scaler_->finish();
    raster.reduction = reduction_;
    return raster;
  }

 private:
  ThumbnailOptions options_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  Size size_;
  PixelLayout layout_ = PixelLayout::Rgb;
  int reduction_ = 1;
  std::uint32_t width_delivered_ = 0;
  std::uint32_t height_delivered_ = 0;
  std::optional<BoxScaler> scaler_;
  std::vector<std::uint8_t> flattened_;
};

}  // namespace

Size fit_to_box(std::uint64_t width, std::uint64_t height, std::uint32_t box) {
  // s = box / max(width, height); the longer side becomes exactly `box` and
  // the other is side × box / longer, rounded.
  std::uint64_t w = box;
  std::uint64_t h = box;
  if (width > height) {
    h = rounded_quotient(height * box, width);
  } else if (height > width) {
    w = rounded_quotient(width * box, height);
  }
  return Size{static_cast<std::uint32_t>(std::max<std::uint64_t>(w, 1)),
              static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

Result<Raster> make_thumbnail(std::span<const std::uint8_t> image, ThumbnailOptions options) {
  try {
    ThumbnailSink sink(options);
    if (auto decoded = decode_image(image, sink); !decoded) return decoded.error();
    return sink.finish();
  } catch (const std::bad_alloc&) {
    return make_error("not enough memory to decode the image");
  }
}

}  // namespace quillo::media
