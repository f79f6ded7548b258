/*
 * Checks the thumbnail pipeline from encoded bytes to a Raster that holds width, height, channels,
 * pixels and the reduction it was decoded at. The fixture encoders build PNG, JPEG, WebP and GIF
 * inputs, and make_thumbnail must decode each of them. It must fit the image to a 200-pixel box,
 * box-average or enlarge the pixels, composite transparency onto white, and refuse oversized
 * declared dimensions before it decodes anything. A RecordingSink drives decode_image directly and
 * captures its start and row calls to show where a GIF frame lands on its canvas. The JpegEncoder
 * tests then re-encode thumbnails and read them back with the fixture reader.
 */
#include "media/thumbnail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <sys/resource.h>

#include "image_fixtures.h"
#include "media/decoders.h"
#include "media/jpeg_encoder.h"

namespace quillo::media {
namespace {

namespace fx = quillo::testing;

// The largest difference between `raster` and `expected` over all pixels.
int max_difference(const Raster& raster, const std::vector<std::uint8_t>& expected) {
  int worst = 0;
  for (std::size_t i = 0; i < raster.pixels.size(); ++i) {
    // expected holds one pixel's channel values, and i % expected.size() repeats it over every
    // pixel, so a 3-channel raster is compared channel by channel against {r, g, b}.
    worst = std::max(worst, std::abs(int(raster.pixels[i]) - int(expected[i % expected.size()])));
  }
  return worst;
}

// In every case the longer side becomes 200, and the other side is scaled by 200 / longer and
// rounded to nearest with a floor of 1. For 6000×4000 that is 4000 × 200 / 6000 = 133.3, so 133;
// smaller images such as 1×1 and 10×1 are scaled up the same way.
TEST(FitToBox, OneSideIsTheBoxAndTheOtherRoundsToNearest) {
  struct Case {
    std::uint64_t width, height;
    Size expected;
  };
  const Case cases[] = {
      {400, 100, {200, 50}},     {100, 100, {200, 200}},  {1, 1000, {1, 200}},  {1000, 1, {200, 1}},
      {400, 101, {200, 51}},     // 50.5 rounds away from zero
      {400, 99, {200, 50}},      // 49.5 likewise
      {6000, 4000, {200, 133}},  {3, 2, {200, 133}},     {2, 3, {133, 200}},  {10, 1, {200, 20}},
      {1, 100000, {1, 200}},     // 0.002 becomes the minimum of 1
      {100000, 1, {200, 1}},
      {1, 1, {200, 200}},        {4000, 3000, {200, 150}},
  };
  for (const Case& c : cases) {
    // Streaming the dimensions names the failing case, since the loop carries no other trace.
    EXPECT_EQ(fit_to_box(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(Thumbnail, EachPixelIsTheAverageOfTheSourcePixelsItCovers) {
  // 300 -> 200 makes boxes 1.5 pixels wide: output 0 covers source 0 and half
  // of 1, output 1 the other half of 1 and all of 2.
  auto columns = fx::generate(300, 300, 1, [](auto x, auto, int) { return std::uint8_t(90 * (x % 3)); });
  // Source columns cycle 0, 90, 180, so every three source columns map onto two output columns.
  // The pattern 30, 150 therefore repeats: output 198 covers source 297 (value 0) and half of 298,
  // just as output 0 does.
  auto raster = make_thumbnail(fx::png(columns));
  ASSERT_TRUE(raster.ok()) << raster.message();
  // One-channel input stays one channel; grey is not widened to RGB.
  ASSERT_EQ(raster.value().channels, 1);
  ASSERT_EQ(raster.value().width, 200u);
  for (std::uint32_t y : {0u, 99u, 199u}) {
    // A row is width × channels bytes, here 200 × 1, so y * 200 starts row y; rows 0, 99 and 199
    // sample the top, middle and bottom.
    const std::uint8_t* row = raster.value().pixels.data() + y * 200;
    EXPECT_EQ(row[0], 30);   // (0 + 90 / 2) / 1.5
    EXPECT_EQ(row[1], 150);  // (90 / 2 + 180) / 1.5
    EXPECT_EQ(row[198], 30);
    EXPECT_EQ(row[199], 150);
  }

  // 2×2 checks of black and (200, 100, 50) average to exactly half.
  auto checks = fx::generate(400, 100, 3, [](auto x, auto y, int c) {
    static constexpr std::uint8_t kColour[] = {200, 100, 50};
    return std::uint8_t((x + y) % 2 ? kColour[c] : 0);
  });
  auto halved = make_thumbnail(fx::png(checks));
  ASSERT_TRUE(halved.ok()) << halved.message();
  EXPECT_EQ(halved.value().width, 200u);
  EXPECT_EQ(halved.value().height, 50u);
  // A worst difference of 0 demands that every channel of every output pixel equal the halved
  // colour exactly.
  EXPECT_EQ(max_difference(halved.value(), {100, 50, 25}), 0);
}

TEST(Thumbnail, SmallImagesAreEnlargedWithoutBlending) {
  auto quadrants = fx::generate(2, 2, 1, [](auto x, auto y, int) { return std::uint8_t(10 + 10 * x + 20 * y); });
  auto raster = make_thumbnail(fx::png(quadrants));
  ASSERT_TRUE(raster.ok()) << raster.message();
  const Raster& r = raster.value();
  ASSERT_EQ(r.width, 200u);
  ASSERT_EQ(r.height, 200u);
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      // The source pixels are 10, 20 on the first row and 30, 40 on the second. At 2 → 200 each
      // must fill a 100×100 block unchanged, so x / 100 and y / 100 pick the source pixel, and any
      // blended value at the seams fails.
      ASSERT_EQ(r.pixels[y * 200 + x], 10 + 10 * (x / 100) + 20 * (y / 100)) << x << "," << y;
    }
  }
}

// One format expectation: the input bytes, the size fit_to_box should give, the channel count
// kept, the one colour every pixel should hold, and how far a lossy codec may stray from it.
struct FormatCase {
  const char* name;
  fx::Bytes bytes;
  Size size;
  int channels;
  std::vector<std::uint8_t> colour;
  int tolerance;
};

std::vector<FormatCase> format_cases() {
  const std::vector<std::uint8_t> teal = {20, 160, 150};
  const auto teal_pixels = fx::solid(400, 100, teal);
  // Every index is 1, so the palette and GIF cases are solid entry 1 (250, 40, 10), and 40×30 fits
  // to 200×150.
  std::vector<std::uint8_t> indices(40 * 30, 1);
  std::vector<FormatCase> cases;
  cases.push_back({"PNG RGB", fx::png(teal_pixels), {200, 50}, 3, teal, 0});
  cases.push_back({"PNG RGB 16-bit", fx::png(teal_pixels, {.sixteen_bit = true}), {200, 50}, 3, teal, 0});
  cases.push_back({"PNG RGB interlaced", fx::png(teal_pixels, {.interlaced = true}), {200, 50}, 3, teal, 0});
  cases.push_back({"PNG grey", fx::png(fx::solid(1, 1000, {77})), {1, 200}, 1, {77}, 0});
  // Opaque grey+alpha drops its alpha channel and comes out as one channel.
  cases.push_back({"PNG grey+alpha opaque", fx::png(fx::solid(100, 100, {77, 255})), {200, 200}, 1, {77}, 0});
  cases.push_back({"PNG palette", fx::palette_png(40, 30, indices, {0, 0, 0, 250, 40, 10}), {200, 150}, 3,
                   {250, 40, 10}, 0});
  // Only the lossy codecs get a tolerance; the lossless and palette formats must match exactly.
  cases.push_back({"JPEG colour", fx::jpeg(teal_pixels), {200, 50}, 3, teal, 4});
  cases.push_back({"JPEG grey", fx::jpeg(fx::solid(100, 100, {77})), {200, 200}, 1, {77}, 2});
  cases.push_back({"WebP lossless", fx::webp_lossless(teal_pixels), {200, 50}, 3, teal, 0});
  cases.push_back({"WebP lossy", fx::webp_lossy(teal_pixels), {200, 50}, 3, teal, 6});
  // The two frames differ in colour, so only the first frame's (250, 40, 10) may appear; 64×32
  // fits to 200×100.
  cases.push_back({"WebP animated (first frame)",
                   fx::webp_animated({fx::solid(64, 32, {250, 40, 10, 255}), fx::solid(64, 32, {0, 0, 255, 255})}),
                   {200, 100}, 3, {250, 40, 10}, 0});
  cases.push_back({"GIF", fx::gif(40, 30, indices, {0, 0, 0, 250, 40, 10}), {200, 150}, 3, {250, 40, 10}, 0});
  cases.push_back({"GIF interlaced", fx::gif(40, 30, indices, {0, 0, 0, 250, 40, 10}, {.interlaced = true}),
                   {200, 150}, 3, {250, 40, 10}, 0});
  return cases;
}

TEST(Thumbnail, DecodesEachFormatFromItsContent) {
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    auto raster = make_thumbnail(c.bytes);
    ASSERT_TRUE(raster.ok()) << raster.message();
    EXPECT_EQ((Size{raster.value().width, raster.value().height}), c.size);
    EXPECT_EQ(raster.value().channels, c.channels);
    EXPECT_LE(max_difference(raster.value(), c.colour), c.tolerance);
  }
}

TEST(Thumbnail, RowsArriveInOrderForEveryFormat) {
  // Top half dark, bottom half light: a decoder that delivers rows out of
  // order (interlacing) or flipped shows up here.
  auto halves = fx::generate(80, 80, 3, [](auto, auto y, int) { return std::uint8_t(y < 40 ? 0 : 240); });
  // The index rows mirror the RGB halves: rows 0–39 use entry 0 (black) and rows 40–79 use entry 1
  // (240 grey).
  std::vector<std::uint8_t> indices(80 * 80);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i / 80 < 40 ? 0 : 1;
  const std::vector<std::uint8_t> palette = {0, 0, 0, 240, 240, 240};
  const std::pair<const char*, fx::Bytes> cases[] = {
      {"PNG", fx::png(halves)},
      {"PNG interlaced", fx::png(halves, {.interlaced = true})},
      {"JPEG", fx::jpeg(halves, 95)},
      {"WebP", fx::webp_lossless(halves)},
      {"GIF interlaced", fx::gif(80, 80, indices, palette, {.interlaced = true})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto raster = make_thumbnail(bytes);
    ASSERT_TRUE(raster.ok()) << raster.message();
    const Raster& r = raster.value();
    ASSERT_EQ(r.height, 200u);
    // The offset (row × 200 + 100) × 3 is the first channel of column 100. Rows 10 and 190 lie far
    // from the seam at row 100, and the bounds 8 and 232 leave room for JPEG's lossy error.
    EXPECT_LE(r.pixels[(10 * 200 + 100) * 3], 8);    // row 10: top
    EXPECT_GE(r.pixels[(190 * 200 + 100) * 3], 232);  // row 190: bottom
  }
}

TEST(Thumbnail, TransparencyIsCompositedOntoWhite) {
  struct Case {
    const char* name;
    fx::Bytes bytes;
    std::vector<std::uint8_t> expected;
    int channels;
    int tolerance;
  };
  // Every other column see-through; 400 -> 200 puts two of each in a box.
  std::vector<std::uint8_t> indices(400 * 400, 0);
  // Even indices get entry 1 and rows are 400 wide, which is even, so every even column is
  // see-through and every odd column is entry 0, red.
  for (std::size_t i = 0; i < indices.size(); i += 2) indices[i] = 1;
  const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 0, 0};
  // For half red, alpha 128 over white gives 255 − 255 × 128 / 255 = 127 for green and blue while
  // red stays 255. In the palette and GIF cases a box holds one white and one red pixel, so green
  // and blue are (255 + 0) / 2 = 127.5, and a tolerance of 1 admits either rounding.
  const Case cases[] = {
      // Fully transparent black: nothing there, so white.
      {"RGBA clear", fx::png(fx::solid(64, 64, {0, 0, 0, 0})), {255, 255, 255}, 3, 0},
      // Half-covered red.
      {"RGBA half red", fx::png(fx::solid(64, 64, {255, 0, 0, 128})), {255, 127, 127}, 3, 0},
      {"grey+alpha clear", fx::png(fx::solid(64, 64, {0, 0})), {255}, 1, 0},
      // Alternate pixels transparent: the box average of red and white.
      {"palette tRNS", fx::palette_png(400, 400, indices, palette, 1), {255, 128, 128}, 3, 1},
      {"GIF transparent index", fx::gif(400, 400, indices, palette, {.transparent_index = 1}), {255, 128, 128}, 3, 1},
      {"WebP alpha", fx::webp_lossless(fx::solid(64, 64, {0, 0, 0, 0})), {255, 255, 255}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raster = make_thumbnail(c.bytes);
    ASSERT_TRUE(raster.ok()) << raster.message();
    // Grey+alpha input composites to one channel and RGBA input to three, so alpha never survives
    // into the raster.
    EXPECT_EQ(raster.value().channels, c.channels);
    EXPECT_LE(max_difference(raster.value(), c.expected), c.tolerance);
  }
}

// Mean and largest difference between two rasters of one size.
std::pair<double, int> difference(const Raster& a, const Raster& b) {
  // The sizes are expected to match, but the loop still stops at the shorter buffer. The mean
  // divides by a's size and is 0 when a is empty.
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  double sum = 0;
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
    const int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    sum += d;
    worst = std::max(worst, d);
  }
  return {a.pixels.empty() ? 0 : sum / a.pixels.size(), worst};
}

// Smooth shading, an edge pattern finer than a block, and hashed noise.
std::uint8_t photo_sample(std::uint32_t x, std::uint32_t y, int c) {
  // The shade spans roughly 48 to 208 before the noise of 0–15 is added and the result is clamped
  // to a byte. The frequency factor c + 1 makes each colour channel differ.
  const double shade = 128 + 60 * std::sin(x * 0.01 * (c + 1)) * std::cos(y * 0.013) + 20 * std::sin((x + y) * 0.2);
  const std::uint32_t noise = ((x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u)) % 16;
  return std::uint8_t(std::clamp(shade + noise, 0.0, 255.0));
}

TEST(Thumbnail, JpegDecodedAtOneEighthKeepsBoxSampling) {
  // Boxes of exactly 24 pixels, aligned with the blocks: each decoded pixel
  // is its block's mean, so the result is the full decode's box average up
  // to rounding. Grey, so that no chroma conversion muddies the comparison.
  const fx::Bytes grey = fx::jpeg(fx::generate(4800, 240, 1, photo_sample), 85);
  auto fast = make_thumbnail(grey);
  auto full = make_thumbnail(grey, {.allow_reduced_jpeg_decoding = false});
  ASSERT_TRUE(fast.ok() && full.ok());
  // reduction reports the decode scale: 8 when reduced decoding was used, and 1 when the option
  // forces a full decode.
  EXPECT_EQ(fast.value().reduction, 8);
  EXPECT_EQ(full.value().reduction, 1);
  // .second is the largest per-byte difference; a limit of 1 covers rounding between averaging 576
  // pixels directly and averaging 9 block means.
  EXPECT_LE(difference(fast.value(), full.value()).second, 1);

  // Unaligned boxes in colour, including partial blocks at the right and
  // bottom edges: as close to the original's box average as the full decode.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{4805, 250}, {250, 4805}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto original = fx::generate(width, height, 3, photo_sample);
    const fx::Bytes colour = fx::jpeg(original, 85);
    // The PNG of the same pixels is lossless, so its thumbnail is the reference that both JPEG
    // decodes are measured against.
    auto truth = make_thumbnail(fx::png(original));
    auto fast_colour = make_thumbnail(colour);
    auto full_colour = make_thumbnail(colour, {.allow_reduced_jpeg_decoding = false});
    ASSERT_TRUE(truth.ok() && fast_colour.ok() && full_colour.ok());
    EXPECT_EQ(fast_colour.value().reduction, 8);
    const auto [fast_mean, fast_worst] = difference(fast_colour.value(), truth.value());
    const auto [full_mean, full_worst] = difference(full_colour.value(), truth.value());
    // The reduced decode need not equal the full decode, but it may be at most 0.25 worse on the
    // mean and 2 worse at the worst byte.
    EXPECT_LE(fast_mean, full_mean + 0.25);
    EXPECT_LE(fast_worst, full_worst + 2);
  }
}

TEST(Thumbnail, JpegIsDecodedInFullWhenBoxesSpanFewBlocks) {
  // 1605 -> 200 gives 8-pixel boxes: nearly every box edge would cut a
  // block, so block means would shift detail between neighbouring pixels.
  const fx::Bytes bytes = fx::jpeg(fx::generate(1605, 1203, 3, photo_sample), 85);
  auto raster = make_thumbnail(bytes);
  auto full = make_thumbnail(bytes, {.allow_reduced_jpeg_decoding = false});
  ASSERT_TRUE(raster.ok() && full.ok());
  // Reduction must stay 1 and the pixels must be byte-identical to the forced full decode, so the
  // choice of decode scale depends on the box width, not just on the image size.
  EXPECT_EQ(raster.value().reduction, 1);
  EXPECT_EQ(raster.value().pixels, full.value().pixels);
}

// Replaces the dimensions in a JPEG's SOF0 segment.
fx::Bytes with_jpeg_dimensions(fx::Bytes bytes, std::uint16_t width, std::uint16_t height) {
  // The scan starts past the two-byte start-of-image marker and stops while i + 8 is still in
  // range. In SOF0, FF C0 is followed by a two-byte length and a precision byte, then the
  // big-endian height and width. Only the first match is rewritten; if there is none, the test
  // fails and the bytes come back unchanged.
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = height >> 8;
      bytes[i + 6] = height & 0xFF;
      bytes[i + 7] = width >> 8;
      bytes[i + 8] = width & 0xFF;
      return bytes;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return bytes;
}

// A lossless WebP header declaring `width` × `height` (each at most 16384).
fx::Bytes webp_declaring(std::uint32_t width, std::uint32_t height) {
  // VP8L packs width − 1 into the low 14 bits and height − 1 into the next 14. Each side must
  // therefore be 1 to 16384: 16384 − 1 = 16383 is the largest value that fits, and anything larger
  // spills into the other field.
  const std::uint32_t bits = (width - 1) | ((height - 1) << 14);
  // 0x2F is the lossless signature; the trailing zero bytes leave the remaining header bits clear
  // and carry no image data.
  fx::Bytes chunk = {0x2F, std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16),
                     std::uint8_t(bits >> 24), 0, 0, 0, 0, 0};
  fx::Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts "WEBP" (4), the VP8L chunk header (8) and the 10-byte chunk, 22 in all,
  // written little-endian like the chunk size.
  const std::uint32_t riff_size = 4 + 8 + static_cast<std::uint32_t>(chunk.size());
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(riff_size >> (8 * i)));
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(chunk.size() >> (8 * i)));
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

TEST(Thumbnail, RefusesEnormousDeclaredDimensionsBeforeDecoding) {
  std::vector<std::uint8_t> indices(4 * 4, 1);
  fx::Bytes huge_gif = fx::gif(4, 4, indices, {0, 0, 0, 255, 255, 255});
  // Bytes 6–9 of a GIF hold the logical screen width and height, little-endian, so 0xFF in all
  // four declares 65535×65535 around the 4×4 frame.
  huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = 0xFF;  // screen 65535×65535

  // 131072 × 1024 = 134217728 is exactly the limit, so 131073 × 1024 is 1024 pixels over it. 2^31
  // − 1 wide is far over even with a height of 1, and 16384² and 65000² are also above the limit.
  const std::pair<const char*, fx::Bytes> cases[] = {
      {"PNG 100000x100000", fx::png_declaring(100000, 100000)},
      {"PNG one pixel over the limit", fx::png_declaring(131073, 1024)},
      {"PNG 2^31-1 wide", fx::png_declaring(0x7FFFFFFF, 1)},
      {"JPEG 65000x65000", with_jpeg_dimensions(fx::jpeg(fx::solid(16, 16, {1, 2, 3})), 65000, 65000)},
      {"WebP 16384x16384", webp_declaring(16384, 16384)},
      {"GIF 65535x65535", huge_gif},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Every input is under 4 KB, so any refusal must come from the declared size and not from the
    // amount of data.
    ASSERT_LT(bytes.size(), 4096u);
    auto raster = make_thumbnail(bytes);
    ASSERT_FALSE(raster.ok());
    EXPECT_NE(raster.message().find("more than the limit of 134217728 pixels"), std::string::npos)
        << raster.message();
  }

  // Exactly at the limit the image is accepted and decoding begins; this
  // one then fails on its missing rows instead.
  auto at_limit = make_thumbnail(fx::png_declaring(131072, 1024));
  ASSERT_FALSE(at_limit.ok());
  // A failure whose text lacks "limit" shows that the size check passed and decoding went on to
  // the missing rows.
  EXPECT_EQ(at_limit.message().find("limit"), std::string::npos) << at_limit.message();
}

// A GIF whose logical screen is `screen_width` x `screen_height` and whose
// one frame (`frame_size` square, palette index 1 = opaque red) sits at
// (`left`, `top`): the fixture's own GIF with its sizes rewritten.
fx::Bytes gif_frame_on_screen(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_size,
                              std::uint16_t left, std::uint16_t top) {
  // Every pixel uses index 1, which is red in the two-entry palette {black, red}.
  fx::Bytes bytes = fx::gif(frame_size, frame_size, std::vector<std::uint8_t>(std::size_t{frame_size} * frame_size, 1),
                            {0, 0, 0, 255, 0, 0});
  auto put16 = [&](std::size_t at, std::uint16_t value) {
    bytes[at] = std::uint8_t(value & 0xFF);
    bytes[at + 1] = std::uint8_t(value >> 8);
  };
  put16(6, screen_width);
  put16(8, screen_height);
  // The top bit of byte 10 flags a global colour table, and its low three bits n give 2^(n + 1)
  // entries of 3 bytes, i.e. 3 << (n + 1). For a two-entry table n is 0 and the table takes 6
  // bytes.
  const std::size_t colour_table = (bytes[10] & 0x80) ? 3u << ((bytes[10] & 7) + 1) : 0;
  // The image descriptor is taken to follow the 13-byte header and the table directly, and the
  // 0x2C check fails the test if anything else sits there. The frame's left and top follow that
  // separator byte, little-endian.
  std::size_t descriptor = 13 + colour_table;
  EXPECT_EQ(bytes[descriptor], 0x2C);
  put16(descriptor + 1, left);
  put16(descriptor + 3, top);
  return bytes;
}

// Records what a decoder delivers.
class RecordingSink final : public ImageSink {
 public:
  explicit RecordingSink(int reduction) : reduction_(reduction) {}
  Result<void> accept_header(std::uint64_t, std::uint64_t) override { return {}; }
  int block_reduction() const override { return reduction_; }
  Result<void> start(std::uint32_t w, std::uint32_t h, int r, PixelLayout layout) override {
    width = w;
    height = h;
    reduction = r;
    EXPECT_EQ(layout, PixelLayout::Rgba);
    return {};
  }
  // Copies width × 4 bytes on each call, so the recorded rows do not depend on the decoder keeping
  // its buffer.
  void row(const std::uint8_t* pixels) noexcept override { rows.emplace_back(pixels, pixels + width * 4); }
  std::array<int, 4> pixel(std::uint32_t x, std::uint32_t y) const {
    // rows.at throws for a row that was never delivered, so a short image fails loudly instead of
    // reading out of range.
    const auto* p = rows.at(y).data() + 4 * x;
    return {p[0], p[1], p[2], p[3]};
  }

  std::uint32_t width = 0, height = 0;
  int reduction = 0;
  std::vector<std::vector<std::uint8_t>> rows;

 private:
  int reduction_;
};

TEST(Thumbnail, AGifFrameIsPlacedOnItsCanvasWithoutHoldingTheCanvas) {
  using Pixel = std::array<int, 4>;
  const Pixel red{255, 0, 0, 255}, clear{0, 0, 0, 0};
  // A 16 x 16 frame at (8, 8) of a 64 x 64 screen, delivered whole and in
  // 8 x 8 blocks; then at (4, 4), where a block holds 16 red pixels of 64.
  struct Case {
    const char* name;
    std::uint16_t offset;
    int reduction;
    std::uint32_t side;
    std::vector<std::pair<std::array<std::uint32_t, 2>, Pixel>> expected;
  };
  // With blocks, (1, 1) spans pixels 8–15 and (2, 2) spans 16–23, both inside the frame at 8–23,
  // while (3, 1) starts at 24. With blocks cut the frame spans 4–19: block (0, 0) holds 4×4 = 16
  // red pixels of 64, giving alpha 64, and (1, 0) holds 8×4 = 32, giving 128. Colour stays pure
  // red while alpha carries the coverage.
  const Case cases[] = {
      {"whole", 8, 1, 64, {{{7, 7}, clear}, {{8, 8}, red}, {{23, 23}, red}, {{24, 8}, clear}, {{63, 63}, clear}}},
      {"blocks", 8, 8, 8, {{{0, 0}, clear}, {{1, 1}, red}, {{2, 2}, red}, {{3, 1}, clear}, {{7, 7}, clear}}},
      {"blocks cut", 4, 8, 8,
       {{{0, 0}, {255, 0, 0, 64}}, {{1, 1}, red}, {{2, 2}, {255, 0, 0, 64}}, {{1, 0}, {255, 0, 0, 128}},
        {{2, 0}, {255, 0, 0, 64}}, {{3, 3}, clear}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink(c.reduction);
    auto decoded = decode_image(gif_frame_on_screen(64, 64, 16, c.offset, c.offset), sink);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    // The decoder reports the reduction the sink asked for, and the sides shrink from 64 to 64 / 8
    // = 8 at reduction 8.
    EXPECT_EQ(sink.reduction, c.reduction);
    EXPECT_EQ(sink.width, c.side);
    EXPECT_EQ(sink.height, c.side);
    ASSERT_EQ(sink.rows.size(), c.side);
    for (const auto& [at, pixel] : c.expected) EXPECT_EQ(sink.pixel(at[0], at[1]), pixel) << at[0] << "," << at[1];
  }
}

TEST(Thumbnail, ATinyGifDeclaringAHugeScreenCostsLittleMemory) {
  // 11585 x 11585 is just under the pixel limit: held as RGBA it took 536 MB.
  const fx::Bytes tiny = gif_frame_on_screen(11585, 11585, 4, 0, 0);
  ASSERT_LT(tiny.size(), 100u);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto raster = make_thumbnail(tiny);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(raster.ok()) << raster.message();
  EXPECT_EQ(raster.value().width, 200u);
  EXPECT_EQ(raster.value().height, 200u);
  // The 11585-pixel screen over 200 outputs gives boxes near 58 pixels wide, and the result
  // reports reduction 8.
  EXPECT_EQ(raster.value().reduction, 8);
  // Almost all of the screen is transparent: white once composited.
  EXPECT_EQ(raster.value().pixels[3 * (200 * 100 + 100)], 255);
  // ru_maxrss is a peak, so the difference bounds how far the peak rose during make_thumbnail.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak grew by more than 64 MB (ru_maxrss is in KB)";
}

TEST(Thumbnail, NonImagesAndDamagedImagesFailWithTheDecodersText) {
  const fx::Bytes good_png = fx::png(fx::solid(64, 64, {1, 2, 3}));
  const fx::Bytes good_gif = fx::gif(64, 64, std::vector<std::uint8_t>(64 * 64, 1), {0, 0, 0, 9, 9, 9});
  const fx::Bytes good_webp = fx::webp_lossy(fx::solid(64, 64, {1, 2, 3}));
  struct Case {
    const char* name;
    fx::Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"plain text", fx::to_bytes("just some notes, not a picture\n"), "could not be recognised"},
      {"empty", {}, "empty"},
      {"BMP", fx::to_bytes("BM\x3a\0\0\0\0\0\0\0"), "could not be recognised"},
      {"PNG cut short", fx::Bytes(good_png.begin(), good_png.begin() + 40), "ends early"},
      {"PNG signature only", fx::Bytes(good_png.begin(), good_png.begin() + 8), "ends early"},
      {"GIF cut short", fx::Bytes(good_gif.begin(), good_gif.begin() + 20), ""},
      {"WebP cut short", fx::Bytes(good_webp.begin(), good_webp.begin() + 30), ""},
      {"JPEG markers only", fx::Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raster = make_thumbnail(c.bytes);
    ASSERT_FALSE(raster.ok());
    EXPECT_FALSE(raster.message().empty());
    // An empty expected text always matches because find("") returns 0, so those cases only
    // require a non-empty message.
    EXPECT_NE(raster.message().find(c.text), std::string::npos) << raster.message();
  }
}

TEST(JpegEncoder, GreyStaysGreyAndColourStaysColour) {
  // 300×150 fits to 200×100; the grey thumbnail stays one channel, and encode_jpeg writes it as a
  // one-component grey JPEG.
  auto grey = make_thumbnail(fx::png(fx::solid(300, 150, {100})));
  auto colour = make_thumbnail(fx::png(fx::solid(300, 150, {200, 30, 60})));
  ASSERT_TRUE(grey.ok() && colour.ok());

  auto grey_jpeg = encode_jpeg(grey.value(), 75);
  auto colour_jpeg = encode_jpeg(colour.value(), 75);
  ASSERT_TRUE(grey_jpeg.ok()) << grey_jpeg.message();
  ASSERT_TRUE(colour_jpeg.ok()) << colour_jpeg.message();

  auto g = fx::read_jpeg(grey_jpeg.value());
  EXPECT_EQ(g.width, 200u);
  EXPECT_EQ(g.height, 100u);
  EXPECT_EQ(g.components, 1);
  EXPECT_TRUE(g.grey_colour_space);
  // Pixel 5000 is row 25, column 0 of the 200-wide grey image. The allowances of 2 here and 6 for
  // colour cover JPEG loss.
  EXPECT_NEAR(g.pixels[5000], 100, 2);

  auto c = fx::read_jpeg(colour_jpeg.value());
  EXPECT_EQ(c.components, 3);
  EXPECT_FALSE(c.grey_colour_space);
  EXPECT_NEAR(c.pixels[0], 200, 6);
  EXPECT_NEAR(c.pixels[1], 30, 6);
  EXPECT_NEAR(c.pixels[2], 60, 6);
}

TEST(JpegEncoder, QualitySetsTheQuantisation) {
  // Quality 75 in libjpeg scales the standard luminance table by 50%: its
  // first entry, 16, becomes 8. Read back through the decoder's tables.
  auto raster = make_thumbnail(fx::png(fx::generate(200, 200, 3, [](auto x, auto y, int c) {
    return std::uint8_t((x * 7 + y * 3 + c * 50) & 255);
  })));
  ASSERT_TRUE(raster.ok());
  auto q75 = encode_jpeg(raster.value(), 75);
  auto q95 = encode_jpeg(raster.value(), 95);
  ASSERT_TRUE(q75.ok() && q95.ok());
  // Coarser quantisation at 75 must yield a smaller file than at 95 for this varied gradient.
  EXPECT_LT(q75.value().size(), q95.value().size());
  // DQT segment: FF DB, length, table id, then 64 entries (first = DC).
  const auto& bytes = q75.value();
  const std::uint8_t marker[] = {0xFF, 0xDB};
  auto dqt = std::search(bytes.begin(), bytes.end(), std::begin(marker), std::end(marker));
  ASSERT_NE(dqt, bytes.end());
  // FF DB is followed by two length bytes and one precision/table-id byte, so offset 5 is the
  // first entry of the first DQT table found.
  EXPECT_EQ(*(dqt + 5), 8);
}

TEST(JpegEncoder, RejectsRastersItCannotWrite) {
  // A 4×4 raster with 2 channels, one whose 10-byte buffer is shorter than 4×4×3 = 48 bytes, and
  // an empty 0×0 raster must each fail with a message.
  Raster two_channels{4, 4, 2, std::vector<std::uint8_t>(32), 1};
  Raster short_buffer{4, 4, 3, std::vector<std::uint8_t>(10), 1};
  Raster empty{0, 0, 3, {}, 1};
  for (const Raster* raster : {&two_channels, &short_buffer, &empty}) {
    auto encoded = encode_jpeg(*raster, 75);
    ASSERT_FALSE(encoded.ok());
    EXPECT_FALSE(encoded.message().empty());
  }
}

}  // namespace
}  // namespace quillo::media
