// The preferences commands of the page: `get_preferences`,
// `set_default_model {model}` and `set_auto_memories {enabled}`. Each
// answers with the whole stored preferences
// (`{"default_model": ..., "auto_memories": ...}`).
#pragma once

#include "app/router.h"

namespace quillo::preferences {

void register_preferences_commands(app::Router& router);

}  // namespace quillo::preferences
