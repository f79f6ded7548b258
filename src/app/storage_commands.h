// Commands that only read and write the stored history: conversations and
// messages, and the data management of the settings' Data tab (where the data
// lives, clearing it, exporting it).
//
// Deleting conversations removes their attachment files from the
// attachments folder after the deletion has committed (attachment_files.h);
// `log` receives a line for each file that could not be removed. It must
// outlive the router and accept writes from any runtime thread.
#pragma once

#include <iostream>
#include <ostream>

#include "app/router.h"

namespace quillo::app {

void register_storage_commands(Router& router, std::ostream& log = std::cout);

}  // namespace quillo::app
