// Checks a turn must pass before anything of it is stored or sent, so that
// a request the provider would refuse is never made.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillo::chat {

inline constexpr std::string_view kEmptyImageTurn = "A message needs some text or at least one image";

// An image turn goes out as one user message of parts (its text, then each
// image), and the provider refuses a message without parts: refuses a turn
// whose text is empty or only white space and that has no image, with
// kEmptyImageTurn.
Result<void> check_image_turn(std::string_view text, const std::vector<std::string>& images);

}  // namespace quillo::chat
