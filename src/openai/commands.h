// The commands of the AI provider client: `test_api_key` and
// `transcribe_audio`.
#pragma once

#include <chrono>
#include <optional>

#include "app/router.h"

namespace quillo::openai {

struct OpenAICommandOptions {
  // The time limit of `test_api_key`; the client's default when not given.
  std::optional<std::chrono::milliseconds> key_test_time_limit{};
};

void register_openai_commands(app::Router& router, OpenAICommandOptions options = {});

}  // namespace quillo::openai
