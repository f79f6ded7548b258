/*
 * Tests AssetTable over embedded, zlib-compressed files. Lookup is by exact path, and the root and
 * the empty path return the same page as /index.html. An unknown path is answered as not found
 * rather than as an error, while a damaged or wrongly sized entry is answered as an error.
 * mime_type_for is checked by file extension.
 */
#include "app/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace quillo::app {
namespace {

// builtin_assets() here is the fixture folder embedded by the real build tool.
TEST(Assets, EmbeddedFilesComeBackWhole) {
  AssetTable table(builtin_assets());
  EXPECT_EQ(table.size(), 2u);

  for (const char* path : {"/index.html", "/", ""}) {
    auto page = table.find(path);
    ASSERT_TRUE(page.ok()) << page.message();
    ASSERT_TRUE(page.value().has_value()) << path;
    EXPECT_EQ(page.value()->bytes, "<!doctype html><title>fixture</title>\n");
    EXPECT_EQ(page.value()->mime_type, "text/html");
  }
  auto script = table.find("/assets/app-1a2b.js");
  ASSERT_TRUE(script.ok() && script.value());
  EXPECT_EQ(script.value()->bytes, "export const answer = 42;\n");
  EXPECT_EQ(script.value()->mime_type, "text/javascript");
}

TEST(Assets, UnknownPathsAreNotFoundNotErrors) {
  AssetTable table(builtin_assets());
  // Matching is exact: a traversal path, a path without the leading slash and an upper-case name
  // all miss, and so does the bare /assets/ directory.
  for (const char* path : {"/missing.js", "/assets/", "/../index.html", "index.html", "/INDEX.HTML"}) {
    auto found = table.find(path);
    ASSERT_TRUE(found.ok()) << path;
    EXPECT_FALSE(found.value().has_value()) << path;
  }
}

TEST(Assets, DamagedEntryIsAnError) {
  const std::string original = "hello hello hello hello";
  uLongf size = compressBound(original.size());
  std::vector<unsigned char> packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(original.data()), original.size(), 9), Z_OK);
  packed.resize(size);
  std::vector<unsigned char> damaged = packed;
  // Flipping all bits of a middle byte damages the compressed stream, so reading bad.txt must
  // fail.
  damaged[damaged.size() / 2] ^= 0xFF;

  // short.txt holds the same good data as good.txt but gives a size five bytes larger than the
  // data inflates to, and its lookup must still fail.
  const EmbeddedFile files[] = {
      {"/good.txt", packed.data(), packed.size(), original.size()},
      {"/bad.txt", damaged.data(), damaged.size(), original.size()},
      {"/short.txt", packed.data(), packed.size(), original.size() + 5},
  };
  AssetTable table(files);
  auto good = table.find("/good.txt");
  ASSERT_TRUE(good.ok() && good.value());
  EXPECT_EQ(good.value()->bytes, original);
  EXPECT_FALSE(table.find("/bad.txt").ok());
  EXPECT_FALSE(table.find("/short.txt").ok());
}

TEST(Assets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/index.html", "text/html"},       {"/assets/a.JS", "text/javascript"},
                        {"/assets/a.css", "text/css"},      {"/icons/memory-icon.png", "image/png"},
                        {"/x.svg", "image/svg+xml"},        {"/f.woff2", "font/woff2"},
                        {"/noext", "application/octet-stream"}, {"/dir.v2/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quillo::app
