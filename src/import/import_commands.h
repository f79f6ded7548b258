// The import commands:
//   import_conversations {path}: imports the export at `path` (a ZIP or a
//     conversations.json), sending "import_progress" events with the counts
//     so far, and answers the summary (see import_job.h) at the end.
//   cancel_import: asks the running import to stop after the conversation
//     it is writing; answers whether one was running.
// One import runs at a time; a second start is refused while one runs.
#pragma once

#include <functional>

#include "app/router.h"

namespace quillo::import {

// Answers the function that cancels a running import (for shutting down).
std::function<void()> register_import_commands(app::Router& router);

}  // namespace quillo::import
