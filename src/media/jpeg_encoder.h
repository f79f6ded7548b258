// Baseline JPEG encoding of an 8-bit grey or RGB raster, in memory.
//
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "media/thumbnail.h"

namespace quillo::media {

// Grey rasters (1 channel) become single-component grey JPEGs, RGB rasters
// (3 channels) colour JPEGs. `quality` is libjpeg's 1 to 100 scale. The
// error text is libjpeg's, or names the unusable raster.
Result<std::vector<std::uint8_t>> encode_jpeg(const Raster& raster, int quality);

}  // namespace quillo::media
