// Commands that only read and write conversations and messages.
#pragma once

#include "app/router.h"

namespace quillo::app {

void register_storage_commands(Router& router);

}  // namespace quillo::app
