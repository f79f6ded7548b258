// Reading an export archive (ZIP) with bounds against hostile archives.
//
// Opening checks the whole central directory before anything is read: the
// number of entries, every name (absolute names, "..", backslashes and NULs
// are refused, so no name can point outside the archive), each entry's
// declared size and compression ratio, and the declared total. Reading an
// entry counts the bytes really inflated and stops with an error when they
// pass the declared size or the ratio cap, so a directory that lies about
// sizes gains nothing.
//
// Thread safety: one ZipArchive and its readers belong to one thread at a
// time. Nothing here writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct zip;
struct zip_file;

namespace quillo::import {

struct ArchiveLimits {
  std::uint64_t max_entries = 200'000;
  // Conversation files are read as a stream, so they may be large; images
  // are held in memory one at a time and must stay small.
  std::uint64_t max_text_entry_bytes = std::uint64_t{8} << 30;   // 8 GiB
  std::uint64_t max_other_entry_bytes = std::uint64_t{64} << 20;  // 64 MiB
  std::uint64_t max_total_bytes = std::uint64_t{32} << 30;        // 32 GiB
  // Inflated bytes per stored byte, checked for entries above
  // `ratio_floor_bytes` (tiny files compress oddly without harm). JSON text
  // stays far below it; deflate bombs sit near 1000.
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;
};

struct ArchiveEntry {
  std::uint64_t index = 0;
  std::string name;  // as stored, checked to be a plain relative path
  std::uint64_t size = 0;             // declared inflated size
  std::uint64_t compressed_size = 0;  // declared stored size
};

// The part of an entry name after its last '/'.
std::string_view base_name(std::string_view name);

// Why a name is refused ("an absolute name", "a name that climbs out with
// \"..\"", ...), or nothing when it is a plain relative path.
std::optional<std::string> unsafe_name_reason(std::string_view name);

class ZipEntryReader;

class ZipArchive {
 public:
  static Result<std::unique_ptr<ZipArchive>> open(const std::filesystem::path& path, ArchiveLimits limits = {});
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::vector<ArchiveEntry>& entries() const { return entries_; }
  const ArchiveLimits& limits() const { return limits_; }

  // A reader for one entry; `text` picks the larger per-entry cap.
  Result<std::unique_ptr<ZipEntryReader>> open_entry(const ArchiveEntry& entry, bool text);
  // The whole entry in memory (under the non-text cap).
  Result<std::vector<std::uint8_t>> read_whole(const ArchiveEntry& entry);

 private:
  ZipArchive(zip* handle, ArchiveLimits limits) : handle_(handle), limits_(limits) {}
  zip* handle_;
  ArchiveLimits limits_;
  std::vector<ArchiveEntry> entries_;
};

class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  // Up to `size` bytes; 0 at the end. An error for damaged data (libzip
  // checks the CRC at the end) or when a bound is passed.
  Result<std::size_t> read(char* buffer, std::size_t size);
  std::uint64_t bytes_read() const { return read_; }

 private:
  friend class ZipArchive;
  ZipEntryReader(zip_file* file, std::string name, std::uint64_t cap) : file_(file), name_(std::move(name)), cap_(cap) {}
  zip_file* file_;
  std::string name_;
  std::uint64_t cap_;
  std::uint64_t read_ = 0;
};

}  // namespace quillo::import
