// The start-up check that the data folder can be written.
//
// SQLite opens a database it cannot write read-only and says nothing until
// the first write fails ("attempt to write a readonly database"), and it
// needs to create its journal files beside the database. So before the
// database is opened, a probe file is created and removed in the folder and
// an existing database file is opened for writing; either failing stops the
// start with one line that says what to do. A probe is used rather than the
// permission bits, which say nothing about read-only mounts and nothing for
// the superuser.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace quillo::core {

// Ok when files can be created in `data_dir` and `database_file` (when it
// exists) can be opened for writing; otherwise an error beginning with
// "The data folder is read-only" or "The database file is read-only".
Result<void> check_data_folder_writable(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& database_file);

}  // namespace quillo::core
