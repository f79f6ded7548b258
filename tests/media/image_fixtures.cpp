/*
 * Builds small in-memory image files by running real codec libraries over generated pixel buffers.
 * solid and generate make interleaved 8-bit Pixels, and png, palette_png, jpeg, the webp writers
 * and gif encode them or raw palette indices. Each writer collects encoder output into a Bytes
 * vector through a write callback or a library-allocated buffer. png_declaring assembles chunks by
 * hand so the declared size and the pixel data disagree. read_jpeg decodes JPEG output separately
 * from the code under test and returns an empty result on any libjpeg error.
 */
#include "image_fixtures.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

namespace quillo::testing {

// The channel count comes from the size of value, and the value is repeated once per pixel. For
// example, solid(2, 1, {255, 0, 0}) gives 6 bytes: 255 0 0 255 0 0.
Pixels solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> value) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = static_cast<int>(value.size());
  p.data.reserve(std::size_t{width} * height * value.size());
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) p.data.insert(p.data.end(), value.begin(), value.end());
  return p;
}

// Fills rows top to bottom, pixels left to right and channels innermost, which is the same layout
// Pixels::at indexes.
Pixels generate(std::uint32_t width, std::uint32_t height, int channels,
                const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& f) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.data.resize(std::size_t{width} * height * channels);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) p.data[i++] = f(x, y, c);
  return p;
}

// ---------------------------------------------------------------- PNG ----

namespace {

// libpng write callback: the io pointer is the Bytes vector set in write_png, so encoded data is
// appended in order.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Output only goes to memory, so there is nothing to flush.
void png_flush(png_structp) {}

// libpng's error handler must not return to the library, so this one reports the message and
// aborts the process.
[[noreturn]] void png_throw(png_structp, png_const_charp message) {
  std::fprintf(stderr, "libpng failed to write a fixture: %s\n", message);
  std::abort();
}

// Any channel count other than 1, 2 or 3 is written as RGBA.
int png_color_type(int channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// Writes rows through libpng; `setup` adds colour type specifics.
Bytes write_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlaced,
                const std::vector<std::vector<std::uint8_t>>& rows,
                const std::function<void(png_structp, png_infop)>& setup = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_throw, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_flush);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // setup runs after IHDR and before png_write_info, so the PLTE and tRNS it sets are written in
  // the header ahead of the image data.
  if (setup) setup(png, info);
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
  // png_write_image makes the Adam7 passes itself when interlacing is set, so rows are always
  // passed in plain top-to-bottom order.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Writes big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A PNG chunk is length, four-byte type, data, then a CRC-32 taken over the type and data but not
// the length, which is why the type and data are joined before crc32.
void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

}  // namespace

Bytes png(const Pixels& pixels, PngOptions options) {
  std::vector<std::vector<std::uint8_t>> rows(pixels.height);
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    const std::uint8_t* source = pixels.data.data() + stride * y;
    // In 16-bit mode every sample takes two bytes, so each row is twice the 8-bit stride.
    if (!options.sixteen_bit) {
      rows[y].assign(source, source + stride);
    } else {
      for (std::size_t i = 0; i < stride; ++i) {
        rows[y].push_back(source[i]);  // big-endian value·257 = the byte twice
        rows[y].push_back(source[i]);
      }
    }
  }
  return write_png(pixels.width, pixels.height, png_color_type(pixels.channels), options.sixteen_bit ? 16 : 8,
                   options.interlaced, rows);
}

// Each row takes width indices from the flat list. Colours are read three bytes at a time, and a
// trailing partial triple is dropped.
Bytes palette_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
                  const std::vector<std::uint8_t>& palette, int transparent_index) {
  std::vector<std::vector<std::uint8_t>> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y].assign(indices.begin() + y * width, indices.begin() + (y + 1) * width);
  std::vector<png_color> colors;
  for (std::size_t i = 0; i + 2 < palette.size(); i += 3) colors.push_back({palette[i], palette[i + 1], palette[i + 2]});
  return write_png(width, height, PNG_COLOR_TYPE_PALETTE, 8, false, rows, [&](png_structp png, png_infop info) {
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    if (transparent_index >= 0) {
      // tRNS lists alpha for palette entries from 0 up to the transparent one; entries past the
      // list count as opaque. For index 2 the list is {255, 255, 0}.
      std::vector<png_byte> alpha(static_cast<std::size_t>(transparent_index) + 1, 255);
      alpha[static_cast<std::size_t>(transparent_index)] = 0;
      png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    }
  });
}

// Builds the file chunk by chunk instead of through libpng, so the IHDR can declare dimensions the
// data does not fill.
Bytes png_declaring(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  put_chunk(out, "IHDR", header);
  // Up to two rows of black, at most 64 KiB before compression: the image
  // data ends long before the declared rows do.
  Bytes raw(std::min<std::size_t>(2 * (1 + std::size_t{width} * 3), 65536), 0);
  // compressBound sizes the buffer for the worst case. compress2 then sets size to the real
  // compressed length, which the resize keeps.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes compressed(size);
  compress2(compressed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  compressed.resize(size);
  put_chunk(out, "IDAT", compressed);
  put_chunk(out, "IEND", {});
  return out;
}

// ---------------------------------------------------------------- JPEG ----

namespace {

// pub must stay the first member: libjpeg only holds a pointer to it, and jpeg_jump casts that
// pointer back to the whole struct to reach jump.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error exit with a longjmp to the setjmp point in jpeg or read_jpeg.
void jpeg_jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

}  // namespace

Bytes jpeg(const Pixels& pixels, int quality) {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_jump;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The recovery point is set before any libjpeg call. A later libjpeg error jumps back here,
  // where the codec state and any buffer from jpeg_mem_dest are released before the exception.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    throw std::runtime_error("libjpeg failed to write a fixture");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = pixels.width;
  cinfo.image_height = pixels.height;
  cinfo.input_components = pixels.channels;
  // The input colour space must be set before jpeg_set_defaults, because the defaults are chosen
  // from it.
  cinfo.in_color_space = pixels.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  // Feeds one scanline per call; next_scanline advances as libjpeg accepts rows.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest's buffer belongs to the caller, so it is copied out and then freed.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

DecodedJpeg read_jpeg(const Bytes& bytes) {
  DecodedJpeg result;
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_jump;
  // On any libjpeg error the partly filled result is discarded and a default DecodedJpeg is
  // returned: width 0 and no pixels.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return DecodedJpeg{};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The stored colour space is known after the header is read. The output size and component count
  // are only set once jpeg_start_decompress has run.
  result.grey_colour_space = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  result.width = cinfo.output_width;
  result.height = cinfo.output_height;
  result.components = cinfo.output_components;
  result.pixels.resize(std::size_t{result.width} * result.height * result.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = result.pixels.data() + std::size_t{cinfo.output_scanline} * result.width * result.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return result;
}

// ---------------------------------------------------------------- WebP ----

Bytes webp_lossless(const Pixels& pixels) {
  // libwebp allocates output. A returned size of 0 means encoding failed, and success needs
  // WebPFree after the copy. Any channel count other than 4 goes to the RGB encoder.
  std::uint8_t* output = nullptr;
  const int stride = static_cast<int>(pixels.width) * pixels.channels;
  const std::size_t size =
      pixels.channels == 4
          ? WebPEncodeLosslessRGBA(pixels.data.data(), static_cast<int>(pixels.width), static_cast<int>(pixels.height), stride, &output)
          : WebPEncodeLosslessRGB(pixels.data.data(), static_cast<int>(pixels.width), static_cast<int>(pixels.height), stride, &output);
  if (size == 0) throw std::runtime_error("libwebp failed to write a fixture");
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

// Same flow as webp_lossless but lossy, with quality passed straight to the libwebp encoder.
Bytes webp_lossy(const Pixels& pixels, float quality) {
  std::uint8_t* output = nullptr;
  const int stride = static_cast<int>(pixels.width) * pixels.channels;
  const std::size_t size =
      pixels.channels == 4
          ? WebPEncodeRGBA(pixels.data.data(), static_cast<int>(pixels.width), static_cast<int>(pixels.height), stride, quality, &output)
          : WebPEncodeRGB(pixels.data.data(), static_cast<int>(pixels.width), static_cast<int>(pixels.height), stride, quality, &output);
  if (size == 0) throw std::runtime_error("libwebp failed to write a fixture");
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

// The canvas size comes from the first frame (at throws on an empty list). Each frame is read as
// RGBA with a stride of width*4, and all frames are encoded lossless.
Bytes webp_animated(const std::vector<Pixels>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  const int width = static_cast<int>(frames.at(0).width);
  const int height = static_cast<int>(frames.at(0).height);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Pixels& frame : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureImportRGBA(&picture, frame.data.data(), width * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    // Frames start 100 ms apart: 0, 100, 200 for three frames.
    timestamp += 100;
  }
  // The final call with no picture gives the end timestamp, so the last frame also lasts 100 ms;
  // three frames end at 300.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  if (out.empty()) throw std::runtime_error("libwebp failed to write an animation fixture");
  return out;
}

// ----------------------------------------------------------------- GIF ----

namespace {

// Returning the full length tells giflib every byte was written.
int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

}  // namespace

Bytes gif(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
          const std::vector<std::uint8_t>& palette, GifOptions options) {
  Bytes out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_append, &error);
  if (!file) throw std::runtime_error("giflib failed to open a fixture");
  // A GIF colour table has a power-of-two size, so bits is the smallest exponent, at least 1, that
  // holds count colours. Five colours give bits 3 and an 8-entry map, with the last three entries
  // black.
  int count = static_cast<int>(palette.size() / 3);
  int bits = 1;
  while ((1 << bits) < count) ++bits;
  std::vector<GifColorType> colors(std::size_t{1} << bits, GifColorType{0, 0, 0});
  for (int i = 0; i < count; ++i) colors[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
  ColorMapObject* map = GifMakeMapObject(1 << bits, colors.data());
  // Sets the GIF89 version, which the graphics control extension that carries transparency needs.
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, static_cast<int>(width), static_cast<int>(height), bits, 0, map);
  if (options.transparent_index >= 0) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.TransparentColor = options.transparent_index;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
  }
  EGifPutImageDesc(file, 0, 0, static_cast<int>(width), static_cast<int>(height), options.interlaced, nullptr);
  std::vector<std::uint32_t> order;
  // Interlaced GIF stores rows in four passes, and EGifPutLine takes them in stored order. For
  // height 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  if (options.interlaced) {
    const std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = start[pass]; y < height; y += step[pass]) order.push_back(y);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
  }
  for (std::uint32_t y : order) {
    std::vector<GifPixelType> line(indices.begin() + y * width, indices.begin() + (y + 1) * width);
    EGifPutLine(file, line.data(), static_cast<int>(width));
  }
  // Closing writes the trailer through gif_append; only after that is out returned.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// Byte-for-byte conversions between Bytes and std::string.
std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace quillo::testing
