/*
 * Decodes PNG, JPEG, GIF and WebP images from memory into an ImageSink. decode_image chooses the
 * decoder by the leading signature bytes. Each decoder first offers the image size to
 * accept_header before allocating image-sized buffers, then calls start with the delivered size,
 * block reduction and pixel layout, then passes rows top to bottom through row. JPEG and GIF
 * deliver each 8×8 block as one pixel when the sink's block_reduction allows it. Each libjpeg and
 * libpng call that can longjmp sits in a phase function with its own setjmp, which returns false
 * with the message stored in the job.
 */
#include "media/decoders.h"

// libjpeg and libpng report fatal errors by longjmp. Every function below
// that calls setjmp holds only trivially destructible locals, and all C++
// objects live in the caller's frame, so a jump never skips a destructor.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace quillo::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Compares length bytes at offset only when they lie inside the data, so short input never
// matches.
bool starts_with(Bytes bytes, const char* magic, std::size_t length, std::size_t offset = 0) {
  return bytes.size() >= offset + length && std::memcmp(bytes.data() + offset, magic, length) == 0;
}

// ---------------------------------------------------------------- JPEG ----

struct JpegErrorManager {
  // pub must stay first: jpeg_fail casts the library's error pointer back to the whole
  // JpegErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit: it formats the message into the manager, then jumps back
// to the setjmp of the running phase.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Corrupt-data warnings would go to stderr; the decoder carries on as a
// viewer would (missing data comes out grey), so they are not worth a line.
void jpeg_quiet(j_common_ptr, int) {}

// created records whether jpeg_create_decompress ran, so cleanup destroys the decompressor only
// when one exists, even after a failure in the header phase.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegErrorManager errors;
  Bytes data;
  bool created = false;
};

bool jpeg_read_header_phase(JpegJob& job) {
  // After a longjmp, setjmp returns a second time with a non-zero value; the phase then reports
  // failure, with the text already in errors.message.
  if (setjmp(job.errors.jump)) return false;
  jpeg_create_decompress(&job.cinfo);
  job.created = true;
  jpeg_mem_src(&job.cinfo, job.data.data(), static_cast<unsigned long>(job.data.size()));
  jpeg_read_header(&job.cinfo, TRUE);
  return true;
}

bool jpeg_start_phase(JpegJob& job, int reduction) {
  if (setjmp(job.errors.jump)) return false;
  jpeg_decompress_struct& cinfo = job.cinfo;
  // Grey stays grey, CMYK and YCCK come out as four-channel CMYK for the conversion in
  // jpeg_rows_phase, and all other colour spaces become RGB inside libjpeg.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  // With reduction 8, libjpeg decodes at 1/8 scale; output_width and output_height become the
  // image size divided by 8, rounded up.
  if (reduction > 1) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned int>(reduction);
  }
  jpeg_start_decompress(&cinfo);
  return true;
}

bool jpeg_rows_phase(JpegJob& job, std::uint8_t* scanline, std::uint8_t* converted, ImageSink& sink) {
  if (setjmp(job.errors.jump)) return false;
  jpeg_decompress_struct& cinfo = job.cinfo;
  const bool cmyk = cinfo.out_color_space == JCS_CMYK;
  // Adobe writes CMYK inverted (0 = full ink); other writers do not.
  const bool inverted = cinfo.saw_Adobe_marker;
  JSAMPROW rows[1] = {scanline};
  while (cinfo.output_scanline < cinfo.output_height) {
    // A short read produces no row and raises no library error, so the loop stops with its own
    // message.
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
      std::snprintf(job.errors.message, sizeof job.errors.message, "%s", "the JPEG data ends early");
      return false;
    }
    if (!cmyk) {
      sink.row(scanline);
      continue;
    }
    for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
      // Non-Adobe values are flipped so that 255 means no ink, then each colour is scaled by K
      // with rounding. Example: C 255 and K 128 give (255·128+127)/255 = 128.
      unsigned c = scanline[4 * x], m = scanline[4 * x + 1], y = scanline[4 * x + 2], k = scanline[4 * x + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      converted[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
      converted[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      converted[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
    sink.row(converted);
  }
  return true;
}

Result<void> decode_jpeg(Bytes data, ImageSink& sink) {
  JpegJob job;
  job.data = data;
  // The error manager is installed before any libjpeg call, so even jpeg_create_decompress reports
  // through jpeg_fail.
  job.cinfo.err = jpeg_std_error(&job.errors.pub);
  job.errors.pub.error_exit = jpeg_fail;
  job.errors.pub.emit_message = jpeg_quiet;
  job.errors.message[0] = '\0';

  // Cleanup runs on every return path, including those taken after a phase caught a longjmp.
  struct Cleanup {
    JpegJob& job;
    ~Cleanup() {
      if (job.created) jpeg_destroy_decompress(&job.cinfo);
    }
  } cleanup{job};

  if (!jpeg_read_header_phase(job)) return make_error(job.errors.message);
  // The sink sees the full image size and can refuse it before any pixel buffer is allocated.
  if (auto accepted = sink.accept_header(job.cinfo.image_width, job.cinfo.image_height); !accepted) return accepted;

  // Only a 1/8 reduction is used; a sink asking for less than 8 still gets full-size rows.
  const int reduction = sink.block_reduction() >= 8 ? 8 : 1;
  if (!jpeg_start_phase(job, reduction)) return make_error(job.errors.message);

  const jpeg_decompress_struct& cinfo = job.cinfo;
  const bool cmyk = cinfo.out_color_space == JCS_CMYK;
  const PixelLayout layout = cinfo.out_color_space == JCS_GRAYSCALE ? PixelLayout::Grey : PixelLayout::Rgb;
  if (auto started = sink.start(cinfo.output_width, cinfo.output_height, reduction, layout); !started) return started;

  // scanline holds output_components bytes per pixel; converted is sized only for CMYK, whose rows
  // reach the sink as 3-byte RGB.
  std::vector<std::uint8_t> scanline(std::size_t{cinfo.output_width} * cinfo.output_components);
  std::vector<std::uint8_t> converted(cmyk ? std::size_t{cinfo.output_width} * 3 : 0);
  if (!jpeg_rows_phase(job, scanline.data(), converted.data(), sink)) return make_error(job.errors.message);
  return {};
}

// ----------------------------------------------------------------- PNG ----

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes data;
  std::size_t offset = 0;
  char message[256] = {};
};

// libpng's error callback: it finds the job through the error pointer given to
// png_create_read_struct, copies the message, and jumps back to the running phase.
void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, std::size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // A request beyond the remaining bytes raises a PNG error instead of reading past the buffer;
  // offset never passes the data size, so the subtraction cannot wrap.
  if (length > job->data.size() - job->offset) png_error(png, "the PNG data ends early");
  std::memcpy(out, job->data.data() + job->offset, length);
  job->offset += length;
}

bool png_read_header_phase(PngJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_set_read_fn(job.png, &job, png_read_from_memory);
  // The caller's pixel limit is the one that counts, not libpng's default
  // million pixels per side.
  png_set_user_limits(job.png, 0x7fffffffU, 0x7fffffffU);
  png_read_info(job.png, job.info);
  return true;
}

bool png_setup_phase(PngJob& job, int* channels, bool* interlaced) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_structp png = job.png;
  png_infop info = job.info;
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  // These transforms bring every PNG to 8 bits per channel. Palettes become RGB, grey below 8 bits
  // becomes 8-bit grey, tRNS transparency becomes an alpha channel, and 16-bit samples are scaled
  // down.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_scale_16(png);
  *interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Interlace handling makes libpng merge the Adam7 passes; it must be set before
  // png_read_update_info so the row format is final.
  if (*interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *channels = png_get_channels(png, info);
  return true;
}

bool png_rows_phase(PngJob& job, std::uint8_t* row, std::uint32_t height, ImageSink& sink) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  for (std::uint32_t y = 0; y < height; ++y) {
    png_read_row(job.png, row, nullptr);
    sink.row(row);
  }
  return true;
}

bool png_whole_image_phase(PngJob& job, png_bytepp rows) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_read_image(job.png, rows);
  return true;
}

Result<void> decode_png(Bytes data, ImageSink& sink) {
  PngJob job;
  job.data = data;
  // The job's address is the error pointer, which is how png_fail reaches the message buffer.
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
  if (!job.png) return make_error("libpng could not start");
  job.info = png_create_info_struct(job.png);
  struct Cleanup {
    PngJob& job;
    // Destroys the read struct, and the info struct only when it was allocated.
    ~Cleanup() { png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr); }
  } cleanup{job};
  if (!job.info) return make_error("libpng could not start");

  if (!png_read_header_phase(job)) return make_error(job.message);
  const std::uint32_t width = png_get_image_width(job.png, job.info);
  const std::uint32_t height = png_get_image_height(job.png, job.info);
  if (auto accepted = sink.accept_header(width, height); !accepted) return accepted;

  int channels = 0;
  bool interlaced = false;
  if (!png_setup_phase(job, &channels, &interlaced)) return make_error(job.message);
  if (channels < 1 || channels > 4) return make_error("unsupported PNG pixel format");
  const auto layout = static_cast<PixelLayout>(channels);
  if (auto started = sink.start(width, height, 1, layout); !started) return started;

  const std::size_t row_bytes = std::size_t{width} * channels;
  if (!interlaced) {
    std::vector<std::uint8_t> row(row_bytes);
    // Non-interlaced rows decode one at a time into a single reused buffer, so memory stays at one
    // row.
    if (!png_rows_phase(job, row.data(), height, sink)) return make_error(job.message);
    return {};
  }
  // Interlaced rows arrive in seven passes, so the whole image is needed.
  std::vector<std::uint8_t> pixels(row_bytes * height);
  // png_read_image needs one pointer per row; here they point into one contiguous buffer,
  // row_bytes apart.
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + row_bytes * y;
  if (!png_whole_image_phase(job, rows.data())) return make_error(job.message);
  // Interlaced rows reach the sink only after the whole image has decoded.
  for (std::uint32_t y = 0; y < height; ++y) sink.row(rows[y]);
  return {};
}

// ---------------------------------------------------------------- WebP ----

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "libwebp ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "libwebp rejected a parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the WebP bitstream is corrupt";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP file uses an unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding was suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data ends early";
    default: return "the WebP data could not be decoded";
  }
}

// Shared by both WebP paths, which hold a fully decoded buffer: start with reduction 1, then each
// row at its stride.
Result<void> deliver_rows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, PixelLayout layout,
                          std::size_t stride, ImageSink& sink) {
  if (auto started = sink.start(width, height, 1, layout); !started) return started;
  for (std::uint32_t y = 0; y < height; ++y) sink.row(pixels + stride * y);
  return {};
}

Result<void> decode_animated_webp(Bytes data, ImageSink& sink) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return make_error("libwebp could not start");
  // Frames come out composited on an RGBA canvas; use_threads 0 keeps libwebp from starting worker
  // threads.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData input{data.data(), data.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&input, &options);
  if (!decoder) return make_error("the animated WebP data is corrupt");
  struct Cleanup {
    WebPAnimDecoder* decoder;
    ~Cleanup() { WebPAnimDecoderDelete(decoder); }
  } cleanup{decoder};

  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder, &info)) return make_error("the animated WebP data is corrupt");
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  // Only the first frame is used. canvas points into decoder-owned memory, which stays valid
  // through deliver_rows because Cleanup deletes the decoder only after the return value is built.
  if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) || !canvas) {
    return make_error("the first frame of the animated WebP could not be decoded");
  }
  return deliver_rows(canvas, info.canvas_width, info.canvas_height, PixelLayout::Rgba,
                      std::size_t{info.canvas_width} * 4, sink);
}

Result<void> decode_webp(Bytes data, ImageSink& sink) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return make_error(webp_status_text(status));
  // For an animation these are the canvas dimensions; checked before the
  // animation decoder allocates its canvases.
  if (auto accepted = sink.accept_header(features.width, features.height); !accepted) return accepted;
  if (features.has_animation) return decode_animated_webp(data, sink);

  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  const std::size_t stride = std::size_t{width} * channel_count(layout);
  // is_external_memory makes libwebp write into this vector with the given stride and size instead
  // of allocating its own buffer.
  std::vector<std::uint8_t> pixels(stride * height);

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return make_error("libwebp could not start");
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = pixels.size();
  status = WebPDecode(data.data(), data.size(), &config);
  // The buffer is released either way; with external memory, the vector keeps ownership of the
  // pixels.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return make_error(webp_status_text(status));
  return deliver_rows(pixels.data(), width, height, layout, stride, sink);
}

// ----------------------------------------------------------------- GIF ----

struct GifInput {
  Bytes data;
  std::size_t offset = 0;
};

// giflib's read callback copies at most the remaining bytes and returns that count, so the end of
// the data shows as a short read; a negative length reads nothing.
int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                            input->data.size() - input->offset);
  std::memcpy(out, input->data.data() + input->offset, count);
  input->offset += count;
  return static_cast<int>(count);
}

// Prefers the error code stored on the open file; with no file or no code it uses the fallback,
// and a null text from giflib gets a fixed message.
Result<void> gif_error(const GifFileType* gif, int fallback = D_GIF_ERR_READ_FAILED) {
  const char* text = GifErrorString(gif && gif->Error ? gif->Error : fallback);
  return make_error(text ? text : "the GIF data could not be decoded");
}

Result<void> decode_gif(Bytes data, ImageSink& sink) {
  GifInput input{data};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gif_read_from_memory, &error);
  if (!gif) return gif_error(nullptr, error);
  struct Cleanup {
    GifFileType* gif;
    ~Cleanup() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } cleanup{gif};

  // The transparent index comes from the latest graphics control extension read before the image,
  // and applies to that image.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gif_error(gif);
    if (record == TERMINATE_RECORD_TYPE) return make_error("the GIF file holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_error(gif);
      // block[0] is the extension's data length; a graphics control block needs at least 4 bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks of each extension are read and discarded until giflib returns a
      // null block.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gif_error(gif);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif);
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    // A frame's local colour table takes precedence over the global one; without either, the
    // indices cannot be mapped to colours.
    if (!colors || !colors->Colors) return make_error("the GIF image has no colour table");
    if (frame.Width <= 0 || frame.Height <= 0) return make_error("the GIF image has no pixels");

    // Some writers leave the screen size at zero; the frame then defines it.
    std::uint64_t canvas_width = gif->SWidth > 0 ? gif->SWidth : std::uint64_t(frame.Left) + frame.Width;
    std::uint64_t canvas_height = gif->SHeight > 0 ? gif->SHeight : std::uint64_t(frame.Top) + frame.Height;
    if (auto accepted = sink.accept_header(canvas_width, canvas_height); !accepted) return accepted;

    // The first frame on a transparent canvas, as a browser shows it. The
    // logical screen may be far larger than the frame (a few bytes can
    // declare 11585 x 11585), so the canvas is never held: only the frame's
    // own rectangle is decoded, and the canvas goes to the sink one row at
    // a time, merged into blocks when the sink allows it.
    const auto width = static_cast<std::uint32_t>(canvas_width);
    const auto height = static_cast<std::uint32_t>(canvas_height);
    // The visible part is the frame clipped to the canvas, [left, right) × [top, bottom). Example:
    // a 100-wide canvas and a 30-wide frame at Left 80 give left 80, right 100 and span 20.
    const std::int64_t left = std::max<std::int64_t>(0, frame.Left);
    const std::int64_t top = std::max<std::int64_t>(0, frame.Top);
    const std::int64_t right = std::min<std::int64_t>(width, std::int64_t{frame.Left} + frame.Width);
    const std::int64_t bottom = std::min<std::int64_t>(height, std::int64_t{frame.Top} + frame.Height);
    const bool visible = left < right && top < bottom;
    const std::size_t span = visible ? static_cast<std::size_t>(right - left) : 0;

    // The colour indices of the frame's visible part, row by row in canvas
    // order. An interlaced frame arrives out of order and is kept whole
    // (one byte per visible pixel); a plain one is read as it is drawn.
    std::vector<GifByteType> line(static_cast<std::size_t>(frame.Width));
    std::vector<GifByteType> interlaced;
    int next_frame_row = 0;  // the next row DGifGetLine gives, plain frames
    // The four passes take every 8th row from 0, every 8th from 4, every 4th from 2 and every 2nd
    // from 1. Every frame row is read to keep the stream in step, but only rows inside the canvas
    // are copied.
    if (frame.Interlace && visible) {
      interlaced.resize(span * static_cast<std::size_t>(bottom - top));
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return gif_error(gif);
          const std::int64_t y = std::int64_t{frame.Top} + row;
          if (y < top || y >= bottom) continue;
          std::copy_n(line.data() + (left - frame.Left), span, interlaced.data() + (y - top) * span);
        }
      }
    }
    // The visible indices of canvas row y (top <= y < bottom), or null when
    // the data ends early.
    auto frame_row = [&](std::int64_t y) -> const GifByteType* {
      if (frame.Interlace) return interlaced.data() + static_cast<std::size_t>(y - top) * span;
      // Plain frames are read forward only. Rows clipped above the canvas are read and overwritten
      // in line, so y must increase from call to call.
      while (std::int64_t{frame.Top} + next_frame_row <= y) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return nullptr;
        ++next_frame_row;
      }
      return line.data() + (left - frame.Left);
    };

    const int reduction = sink.block_reduction() >= 8 ? 8 : 1;
    // Division rounds up: at reduction 8, a 20-wide canvas gives 3 block columns, the last
    // covering 4 pixels.
    const std::uint32_t out_width = (width + reduction - 1) / reduction;
    const std::uint32_t out_height = (height + reduction - 1) / reduction;
    if (auto started = sink.start(out_width, out_height, reduction, PixelLayout::Rgba); !started) return started;
    // Per delivered pixel of a block row: the summed alpha and the summed
    // alpha-weighted colour, so that the delivered (colour, alpha) pair
    // composites exactly as the mean of its source pixels would.
    std::vector<std::uint32_t> alpha_sum(out_width);
    std::vector<std::uint32_t> colour_sum(std::size_t{out_width} * 3);
    std::vector<std::uint8_t> out(std::size_t{out_width} * 4);
    for (std::uint32_t block_row = 0; block_row < out_height; ++block_row) {
      const std::int64_t first = std::int64_t{block_row} * reduction;
      const std::int64_t last = std::min<std::int64_t>(height, first + reduction);
      std::fill(alpha_sum.begin(), alpha_sum.end(), 0);
      std::fill(colour_sum.begin(), colour_sum.end(), 0);
      // Only rows that fall in this block row and also lie inside the frame contribute; every
      // other pixel stays transparent.
      for (std::int64_t y = std::max(first, top); y < std::min(last, bottom); ++y) {
        const GifByteType* indices = frame_row(y);
        if (!indices) return gif_error(gif);
        for (std::size_t i = 0; i < span; ++i) {
          const int index = indices[i];
          // Transparent and out-of-range indices add nothing, so they count as fully transparent
          // pixels in the block's average.
          if (index == transparent || index >= colors->ColorCount) continue;
          const GifColorType& color = colors->Colors[index];
          const std::size_t x = static_cast<std::size_t>(left + static_cast<std::int64_t>(i)) / reduction;
          alpha_sum[x] += 255;
          // Colour is summed premultiplied by alpha, which is 255 for each opaque pixel, so
          // dividing by the alpha sum gives the mean colour of the opaque pixels only.
          colour_sum[3 * x] += 255u * color.Red;
          colour_sum[3 * x + 1] += 255u * color.Green;
          colour_sum[3 * x + 2] += 255u * color.Blue;
        }
      }
      const std::uint32_t rows = static_cast<std::uint32_t>(last - first);
      for (std::uint32_t x = 0; x < out_width; ++x) {
        // The last block column and block row may be partial, so alpha is averaged over exactly
        // the source pixels the block covers.
        const std::uint32_t columns = std::min<std::uint32_t>(reduction, width - x * reduction);
        const std::uint32_t pixels = rows * columns;
        const std::uint32_t a = alpha_sum[x];
        std::uint8_t* pixel = out.data() + 4 * std::size_t{x};
        for (int c = 0; c < 3; ++c) {
          // Example: an 8×8 block with 16 opaque pixels has a = 4080, so alpha is (4080 + 32) / 64
          // = 64; the colour is the rounded mean of those 16 pixels.
          pixel[c] = a == 0 ? 0 : static_cast<std::uint8_t>((colour_sum[3 * x + c] + a / 2) / a);
        }
        pixel[3] = static_cast<std::uint8_t>((a + pixels / 2) / pixels);
      }
      // Every block row reaches the sink, including rows wholly outside the frame, which come out
      // fully transparent.
      sink.row(out.data());
    }
    // Returns after the first image; later frames are never read.
    return {};
  }
}

}  // namespace

// The format is recognised from content alone; the empty check comes after the signature tests,
// none of which can match zero bytes.
Result<void> decode_image(std::span<const std::uint8_t> bytes, ImageSink& sink) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes, sink);
  if (starts_with(bytes, "\xFF\xD8\xFF", 3)) return decode_jpeg(bytes, sink);
  if (starts_with(bytes, "GIF87a", 6) || starts_with(bytes, "GIF89a", 6)) return decode_gif(bytes, sink);
  if (starts_with(bytes, "RIFF", 4) && starts_with(bytes, "WEBP", 4, 8)) return decode_webp(bytes, sink);
  if (bytes.empty()) return make_error("the file is empty");
  return make_error("the image format could not be recognised from its content (PNG, JPEG, WebP and GIF are supported)");
}

}  // namespace quillo::media
