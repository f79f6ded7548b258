/*
 * Encodes a grey or RGB raster into an in-memory JPEG with libjpeg. encode_jpeg checks the raster
 * and installs an error manager whose exit handler formats libjpeg's message and longjmps back
 * into encode_phase. It then runs that phase. Whatever the outcome, it destroys the compressor if
 * one was created and frees the library's output buffer, copying the bytes out only on success.
 */
#include "media/jpeg_encoder.h"

// libjpeg reports fatal errors by longjmp; the function that calls setjmp
// holds only trivially destructible locals (see decoders.cpp).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace quillo::media {

namespace {

// pub must stay the first member: libjpeg hands back a pointer to it, and fail casts that pointer
// to the whole ErrorManager.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Discards libjpeg's warning and trace messages instead of printing them.
void quiet(j_common_ptr, int) {}

struct EncodeJob {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
  bool created = false;
};

bool encode_phase(EncodeJob& job, const Raster& raster, int quality) {
  // A nonzero return means fail jumped back here; the job's fields then show how far setup got.
  if (setjmp(job.errors.jump)) return false;
  jpeg_compress_struct& cinfo = job.cinfo;
  jpeg_create_compress(&cinfo);
  job.created = true;
  jpeg_mem_dest(&cinfo, &job.output, &job.output_size);
  cinfo.image_width = raster.width;
  cinfo.image_height = raster.height;
  cinfo.input_components = raster.channels;
  cinfo.in_color_space = raster.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{raster.width} * raster.channels;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(raster.pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const Raster& raster, int quality) {
  if (raster.channels != 1 && raster.channels != 3) {
    return make_error("a JPEG holds grey or RGB pixels, not " + std::to_string(raster.channels) + " channels");
  }
  if (raster.pixels.size() != std::size_t{raster.width} * raster.height * raster.channels) {
    return make_error("the pixel buffer does not match the image size");
  }
  EncodeJob job;
  job.cinfo.err = jpeg_std_error(&job.errors.pub);
  job.errors.pub.error_exit = fail;
  job.errors.pub.emit_message = quiet;
  job.errors.message[0] = '\0';

  const bool encoded = encode_phase(job, raster, quality);
  // Runs after a failure too; the output buffer outlives destroy and is freed just below.
  if (job.created) jpeg_destroy_compress(&job.cinfo);
  std::vector<std::uint8_t> bytes;
  if (encoded) bytes.assign(job.output, job.output + job.output_size);
  std::free(job.output);
  if (!encoded) return make_error(job.errors.message);
  return bytes;
}

}  // namespace quillo::media
