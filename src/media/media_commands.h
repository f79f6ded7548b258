// The attachment commands: `save_attachment` and `get_attachments`.
#pragma once

#include <iostream>
#include <ostream>

#include "app/router.h"

namespace quillo::app {

// `log` receives the "[DEBUG]" progress lines; it must outlive the router
// and accept writes from any runtime thread.
void register_media_commands(Router& router, std::ostream& log = std::cout);

}  // namespace quillo::app
