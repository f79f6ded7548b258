// The API key commands: `save_api_key` and `get_api_key`.
//
// Both run on runtime workers under the database lock (sealing talks to the
// credential store, which blocks). `save_api_key` writes its progress lines
// to standard output, giving the key's length and never any of its text;
// `get_api_key` writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "app/router.h"

namespace quillo::app {

void register_key_commands(Router& router);

}  // namespace quillo::app
