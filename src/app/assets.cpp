/*
 * Serves the interface files stored in the executable. `find` maps an empty or root path to the
 * index page and scans the table for an exact path match. It inflates the matching entry with zlib
 * into a buffer of its recorded size and pairs the bytes with the type `mime_type_for` picks from
 * the extension.
 */
#include "app/assets.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quillo::app {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot counts only after the last slash, so "/v1.2/app" has no extension and gets the
  // fallback type. "/a/b.PNG" yields ".PNG", which is lowercased to ".png" and answers image/png.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

Result<std::optional<Asset>> AssetTable::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedFile& file : files_) {
    if (file.path != path) continue;
    std::string bytes(file.size, '\0');
    uLongf produced = static_cast<uLongf>(file.size);
    int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &produced, file.data,
                            static_cast<uLong>(file.compressed_size));
    // An entry is served only when inflation succeeds and yields exactly the recorded size; a zlib
    // error or short output is reported as damage instead.
    if (status != Z_OK || produced != file.size) {
      return make_error("embedded file " + std::string(path) + " is damaged");
    }
    return std::optional<Asset>(Asset{std::string(mime_type_for(path)), std::move(bytes)});
  }
  // No match is a success holding an empty optional, distinct from the damage error above.
  return std::optional<Asset>();
}

}  // namespace quillo::app
