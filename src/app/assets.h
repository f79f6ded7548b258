// The interface files carried inside the executable.
//
// Each file is stored zlib-compressed under its URL path ("/index.html",
// "/assets/index-3f2a.js", "/icons/memory-icon.png"); the table is generated
// at build time from the interface's production build. Nothing is read from
// disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillo::app {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

struct Asset {
  std::string mime_type;
  std::string bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // "/" and "" mean "/index.html". Nothing found is not an error; a damaged
  // entry is.
  Result<std::optional<Asset>> find(std::string_view path) const;

  std::size_t size() const { return files_.size(); }

 private:
  std::span<const EmbeddedFile> files_;
};

// The MIME type served for a path, chosen by its extension.
std::string_view mime_type_for(std::string_view path);

// The generated table of the interface's production build.
std::span<const EmbeddedFile> builtin_assets();

}  // namespace quillo::app
