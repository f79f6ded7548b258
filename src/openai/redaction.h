// Hiding credentials in text that came from a provider.
//
// A provider's error can quote the key it was given: OpenAI's answer to a
// rejected key repeats its first characters and last four, and a gateway in
// front of it may echo the whole Authorization header. Such text goes on to
// the page and to standard output, so every text the client takes from a
// provider passes through `SecretMask::apply` first.
//
// Thread safety: a SecretMask is immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace quillo::openai {

// What a hidden stretch of text is replaced with.
inline constexpr std::string_view kMaskedText = "***";

class SecretMask {
 public:
  // Pieces of `key` shorter than this may appear in text by chance and are
  // left alone; any longer run of the key's characters is hidden.
  static constexpr std::size_t kFragmentLength = 6;

  explicit SecretMask(std::string_view key);

  // `text` with these stretches replaced by kMaskedText (overlapping or
  // touching stretches become one):
  //   - every run of kFragmentLength or more bytes that also occurs in the
  //     key (the whole key when it is shorter than that);
  //   - the credential after "Bearer " (any letter case);
  //   - every "sk-" token: "sk-" not preceded by a letter or digit, with the
  //     letters, digits, '-', '_', '*' and '…' that follow it.
  // A hidden stretch never ends inside a UTF-8 character. Linear in the
  // size of `text` (plus the key's size once, at construction).
  std::string apply(std::string_view text) const;

 private:
  std::string key_;
  std::unordered_set<std::string_view> fragments_;  // views into key_
};

}  // namespace quillo::openai
