// The memory engine's commands: `generate_memory`, `get_memories`,
// `update_memory`, `toggle_memory_active`, `delete_memory` and
// `get_memory_count`. Each does its storage work under the database lock;
// the two that call the provider hold it across their requests.
#pragma once

#include "app/router.h"

namespace quillo::memory {

void register_memory_commands(app::Router& router);

}  // namespace quillo::memory
