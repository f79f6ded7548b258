#include "core/data_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillo::core {

namespace {

constexpr const char* kWhatToDo =
    ": make it writable, or start Quillo with XDG_DATA_HOME set to a writable folder";

}  // namespace

Result<void> check_data_folder_writable(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& database_file) {
  // A fixed name with the process id: two starts never share a probe, and a
  // probe left by a crash is simply reused.
  const std::filesystem::path probe = data_dir / (".quillo-write-check-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return make_error("The data folder is read-only (" + std::string(std::strerror(errno)) + "): " + data_dir.string() +
                      kWhatToDo);
  }
  ::close(fd);
  ::unlink(probe.c_str());

  const int db = ::open(database_file.c_str(), O_RDWR | O_CLOEXEC);
  if (db < 0) {
    if (errno == ENOENT) return {};
    return make_error("The database file is read-only (" + std::string(std::strerror(errno)) +
                      "): " + database_file.string() + kWhatToDo);
  }
  ::close(db);
  return {};
}

}  // namespace quillo::core
