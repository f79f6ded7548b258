// The commands of the AI provider client: `test_api_key` and
// `transcribe_audio`.
#pragma once

#include "app/router.h"

namespace quillo::openai {

void register_openai_commands(app::Router& router);

}  // namespace quillo::openai
