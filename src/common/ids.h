// Identifiers and times shared by every record.
#pragma once

#include <cstdint>
#include <string>

namespace quillo {

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

// Whole seconds since the Unix epoch (UTC), read from the system clock now.
std::int64_t unix_seconds_now();

}  // namespace quillo
