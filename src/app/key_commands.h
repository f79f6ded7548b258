// The API key commands: `save_api_key` and `get_api_key`.
//
// Both look the storage key up first, through AppState's KeyringAccess and
// without the database lock (an "Unlock keyring" prompt then holds up only
// these commands), and only then read or write the row under the lock.
// `save_api_key` writes its progress lines to standard output, giving the
// key's length and never any of its text; `get_api_key` writes nothing.
// A keyring that stays locked (prompt dismissed or not shown) fails both
// with "The keyring is locked" and changes nothing stored.
#pragma once

#include <string>
#include <string_view>

#include "app/router.h"

namespace quillo::app {

void register_key_commands(Router& router);

}  // namespace quillo::app
