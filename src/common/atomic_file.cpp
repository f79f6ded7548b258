/*
 * Replaces a file whole by writing a new temporary file beside it, flushing it to the disk and
 * renaming it over the target, so a reader sees either the old text or the new one. write_whole
 * repeats short writes and retries writes interrupted by a signal before it calls fsync.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

namespace quillo {

namespace {

std::string with_reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Writes all of `text` to `fd`, then flushes it to the disk.
bool write_whole(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

Result<void> replace_file_whole(const std::filesystem::path& target, std::string_view text,
                                const std::string& failure_text) {
  std::random_device random;
  std::ostringstream suffix;
  // Two random words in hex make the temporary name unlikely to clash, and O_EXCL below refuses an
  // existing file rather than writing into it.
  suffix << std::hex << random() << random();
  const auto temporary = target.parent_path() / (target.filename().string() + ".tmp-" + suffix.str());

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return make_error(with_reason(failure_text, errno));
  const bool written = write_whole(fd, text);
  // errno is saved here because close may overwrite it; when the write failed, its own reason is
  // the one reported.
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    const auto message = with_reason(failure_text, written ? errno : write_errno);
    ::unlink(temporary.c_str());
    return make_error(message);
  }
  // The temporary file sits in the target's folder, so rename replaces the target in one step.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const auto message = with_reason(failure_text, errno);
    ::unlink(temporary.c_str());
    return make_error(message);
  }
  return {};
}

}  // namespace quillo
