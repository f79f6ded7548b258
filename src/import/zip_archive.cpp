/*
 * Wraps libzip to open an export archive read-only and to read its entries under size bounds. open
 * checks every central-directory record before returning and keeps the non-folder entries in
 * entries_; callers then pick entries and read them through open_entry or read_whole. Each
 * ZipEntryReader gets a byte cap from entry_cap and counts what zip_fread really returns, failing
 * as soon as the count passes that cap. The destructors release the archive with zip_discard and
 * each entry file with zip_fclose.
 */
#include "import/zip_archive.h"

#include <zip.h>

#include <algorithm>

namespace quillo::import {

namespace {

// Turns a libzip error code, as zip_open reports it, into libzip's message text.
std::string libzip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Rounds down to whole units: 1.5 GiB prints as "1 GiB", 1,048,575 bytes as "1048575 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (std::uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The most an entry may inflate to: its declared size, the per-entry cap and
// the ratio cap, whichever is smallest.
std::uint64_t entry_cap(const ArchiveEntry& entry, const ArchiveLimits& limits, bool text) {
  std::uint64_t cap = std::min(entry.size, text ? limits.max_text_entry_bytes : limits.max_other_entry_bytes);
  // E.g. a text entry declaring 50 MiB stored in 10 MiB: by_ratio is 2,000 MiB at a ratio of 200,
  // so the cap is the declared 50 MiB. A max_ratio of 0 counts as 1, and tiny stored sizes still
  // get ratio_floor_bytes.
  const std::uint64_t by_ratio =
      std::max(limits.ratio_floor_bytes, entry.compressed_size * std::max<std::uint64_t>(limits.max_ratio, 1));
  return std::min(cap, by_ratio);
}

}  // namespace

std::string_view base_name(std::string_view name) {
  // A name without '/' is its own base name; one ending in '/' gives an empty one.
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> unsafe_name_reason(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.find('\0') != std::string_view::npos) return "a name with a NUL character";
  if (name.find('\\') != std::string_view::npos) return "a name with a backslash";
  if (name.front() == '/') return "an absolute name";
  // Any name whose second character is ':' is refused, e.g. "C:report.json".
  if (name.size() >= 2 && name[1] == ':') return "a name with a drive letter";
  std::size_t start = 0;
  // Splits on '/' and refuses only a component that is exactly "..", so "a/..b", "./x" and "a//b"
  // pass; a trailing '/' yields one last empty component before the loop stops.
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return "a name that climbs out with \"..\"";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const std::filesystem::path& path, ArchiveLimits limits) {
  int code = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks while opening.
  zip* handle = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (handle == nullptr) {
    return make_error("The archive cannot be read (it is damaged, incomplete or not a ZIP file): " +
                      libzip_error_text(code));
  }
  // The object owns the handle before any check, so each early return below releases it through
  // the destructor.
  std::unique_ptr<ZipArchive> archive(new ZipArchive(handle, limits));
  const zip_int64_t count = zip_get_num_entries(handle, 0);
  if (count < 0) return make_error("The archive's directory cannot be read");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return make_error("The archive holds " + std::to_string(count) + " files, more than the " +
                      std::to_string(limits.max_entries) + " an export may have");
  }
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Name, size and compressed size must all be known because the checks below use them;
    // ZIP_FL_ENC_RAW gives the name bytes as stored.
    if (zip_stat_index(handle, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE)) {
      return make_error("The archive's directory is damaged at file " + std::to_string(i + 1));
    }
    ArchiveEntry entry{static_cast<std::uint64_t>(i), stat.name, stat.size, stat.comp_size};
    // Folder names are checked too, before folders are skipped.
    if (auto reason = unsafe_name_reason(entry.name)) {
      return make_error("The archive was refused: it holds a file with " + *reason);
    }
    // Folders stay out of entries_ and out of the total.
    if (entry.name.back() == '/') continue;  // a folder
    const bool text = entry.name.ends_with(".json");
    const std::uint64_t cap = text ? limits.max_text_entry_bytes : limits.max_other_entry_bytes;
    // Only .json entries are refused here for size; others are held to max_other_entry_bytes by
    // read_whole and to their declared size when read.
    if (entry.size > cap && text) {
      return make_error("The archive was refused: " + entry.name + " would inflate to " + size_text(entry.size) +
                        ", more than the " + size_text(cap) + " allowed");
    }
    // Integer ratio with a zero stored size read as 1; 300 MiB stored in 1 MiB gives 300 and is
    // refused at a ratio of 200, while entries of at most ratio_floor_bytes are never checked.
    if (entry.size > limits.ratio_floor_bytes &&
        entry.size / std::max<std::uint64_t>(entry.compressed_size, 1) > limits.max_ratio) {
      return make_error("The archive was refused: " + entry.name + " is compressed more than " +
                        std::to_string(limits.max_ratio) + " to 1, like a ZIP bomb");
    }
    // A sum of declared sizes; reads are held to them because each reader's cap is at most the
    // entry's declared size.
    total += entry.size;
    if (total > limits.max_total_bytes) {
      return make_error("The archive was refused: its files would inflate to more than " +
                        size_text(limits.max_total_bytes));
    }
    archive->entries_.push_back(std::move(entry));
  }
  return archive;
}

ZipArchive::~ZipArchive() {
  if (handle_ != nullptr) zip_discard(handle_);
}

Result<std::unique_ptr<ZipEntryReader>> ZipArchive::open_entry(const ArchiveEntry& entry, bool text) {
  zip_file_t* file = zip_fopen_index(handle_, entry.index, 0);
  if (file == nullptr) {
    return make_error("The archive's file " + entry.name + " cannot be read: " + zip_strerror(handle_));
  }
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(file, entry.name, entry_cap(entry, limits_, text)));
}

Result<std::vector<std::uint8_t>> ZipArchive::read_whole(const ArchiveEntry& entry) {
  // Checked before the vector is sized from the declared size.
  if (entry.size > limits_.max_other_entry_bytes) {
    return make_error(entry.name + " is larger than " + size_text(limits_.max_other_entry_bytes));
  }
  auto reader = open_entry(entry, false);
  if (!reader) return reader.error();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.size));
  std::size_t filled = 0;
  for (;;) {
    // Reading one byte past the declared size tells a lying directory apart.
    char spare = 0;
    // Once the vector is full, one spare byte is asked for; since the cap is at most the declared
    // size, any extra byte makes read fail, and a 0 ends the loop.
    const bool full = filled == bytes.size();
    auto got = reader.value()->read(full ? &spare : reinterpret_cast<char*>(bytes.data()) + filled,
                                    full ? 1 : bytes.size() - filled);
    if (!got) return got.error();
    if (got.value() == 0) break;
    filled += got.value();
  }
  // Reached with filled short when the data ended early; an empty entry reads 0 into spare and
  // passes.
  if (filled != bytes.size()) return make_error(entry.name + " is shorter than the archive declares");
  return bytes;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
  const zip_int64_t got = zip_fread(file_, buffer, size);
  if (got < 0) return make_error("The archive's file " + name_ + " is damaged: " + zip_file_strerror(file_));
  // Bytes are counted before the cap check, so the call that passes the cap fails after zip_fread
  // has already written into buffer.
  read_ += static_cast<std::uint64_t>(got);
  if (read_ > cap_) {
    return make_error("The archive's file " + name_ + " inflates to more than its declared size or the " +
                      "allowed compression ratio, like a ZIP bomb");
  }
  return static_cast<std::size_t>(got);
}

}  // namespace quillo::import
