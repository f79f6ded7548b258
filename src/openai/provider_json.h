// Reading JSON text written by a provider or a gateway in front of it.
//
// The JSON grammar allows any \uXXXX escape, including a UTF-16 surrogate
// that has no partner, and servers that cut a reply by UTF-16 length do send
// them: the two halves of one emoji arrive in two streamed chunks. The JSON
// library refuses such text outright, so it is repaired first: every
// surrogate escape without its partner becomes U+FFFD, and where a string
// ends on a lone high surrogate or begins with a lone low one, that is
// reported so a stream can join the halves across chunks.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quillo::openai {

struct RepairedJson {
  // The text with every unpartnered surrogate escape replaced by "\uFFFD";
  // empty when nothing needed replacing (then the input stands as it is).
  std::string text;
  bool changed = false;

  // A string token: its place among all string tokens of the text in
  // document order (object keys included, counting from 0) and the code unit
  // that was replaced.
  struct Edge {
    std::size_t string_index;
    std::uint16_t code_unit;
  };
  std::vector<Edge> trailing_high;  // strings whose last character was a lone high surrogate
  std::vector<Edge> leading_low;    // strings whose first character was a lone low surrogate
};

// One pass over `json_text`, linear in its size. Text that is not JSON is
// left for the parser to refuse.
RepairedJson repair_surrogate_escapes(std::string_view json_text);

// Parses `json_text` after `repair_surrogate_escapes`; the error text is
// "error decoding response body: " followed by the parser's description.
Result<nlohmann::json> parse_provider_json(std::string_view json_text);

// The UTF-8 form of U+FFFD.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The UTF-8 form of the character a high and a low surrogate stand for.
std::string join_surrogates(std::uint16_t high, std::uint16_t low);

}  // namespace quillo::openai
