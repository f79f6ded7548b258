/*
 * Refuses an image turn that has no image and whose text is empty or only Unicode white space.
 */
#include "chat/validation.h"

#include "common/utf8.h"

namespace quillo::chat {

Result<void> check_image_turn(std::string_view text, const std::vector<std::string>& images) {
  if (images.empty() && trim_unicode_whitespace(text).empty()) return make_error(std::string(kEmptyImageTurn));
  return {};
}

}  // namespace quillo::chat
