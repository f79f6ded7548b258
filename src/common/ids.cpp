/*
 * Random version-4 UUIDs from libuuid, and the current Unix time in whole seconds.
 */
#include "common/ids.h"

#include <uuid/uuid.h>

#include <chrono>

namespace quillo {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillo
