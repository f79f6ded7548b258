// The preferences commands of the page: `get_preferences`,
// `set_default_model {model}`, `set_auto_memories {enabled}` and
// `set_custom_instructions {answerStyle, aboutUser}` (each text at most
// 1,500 characters, trimmed; both empty: none). Each answers with the whole
// stored preferences (`{"default_model", "auto_memories"}`, with
// "answer_style" and "about_user" when they are not empty).
#pragma once

#include "app/router.h"

namespace quillo::preferences {

void register_preferences_commands(app::Router& router);

}  // namespace quillo::preferences
