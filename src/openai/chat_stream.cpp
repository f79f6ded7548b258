/*
 * Reads one chunk of a streamed chat completion into a `StreamChunk` and rejoins UTF-16 surrogate
 * pairs that were split across chunks. `read_stream_chunk` first repairs lone surrogate escapes,
 * then parses the JSON. An "error" member becomes a Failure; otherwise the first choice's delta
 * content becomes a Fragment. When the repair found edge surrogates, `parse_locating_content`
 * tracks the parse path to learn which string token is that content. The edge code units can then
 * be attached to the fragment. `SurrogateJoiner` holds a trailing high half from one fragment
 * until the next `take` or `finish`.
 */
#include "openai/chat_stream.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "common/json_text.h"
#include "openai/provider_json.h"

namespace quillo::openai {

namespace {

// Every failure text begins with kStreamErrorPrefix.
StreamChunk failure(std::string description) {
  return {StreamChunk::Kind::Failure, std::string(kStreamErrorPrefix) + std::move(description)};
}

// Where the parser is while it reads a chunk, to tell which string token is
// the first choice's delta content.
struct PathFrame {
  bool array = false;
  std::size_t index = 0;  // of the current element, in an array
  std::string key;        // of the current member, in an object
};

// Matches choices[0].delta.content exactly, at depth four. The same key in a later choice or
// deeper in the tree does not count.
bool is_delta_content(const std::vector<PathFrame>& path) {
  return path.size() == 4 && !path[0].array && path[0].key == "choices" && path[1].array && path[1].index == 0 &&
         !path[2].array && path[2].key == "delta" && !path[3].array && path[3].key == "content";
}

// Parses a chunk and finds which string token (in the numbering of
// RepairedJson) is the delta content, when there is one.
nlohmann::json parse_locating_content(std::string_view text, std::optional<std::size_t>& content_index) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<PathFrame> path;
  // Keys and string values both advance this count, so every string token is numbered in document
  // order.
  std::size_t string_index = 0;
  auto next_element = [&] {
    // After a value or a closed container, an enclosing array moves to its next index. An object
    // keeps its key until the next key event.
    if (!path.empty() && path.back().array) ++path.back().index;
  };
  // The callback returns true for every event, so nothing is discarded. In
  // {"choices":[{"delta":{"content":"x"}}]} the three keys are tokens 0 to 2, and "x" is token 3.
  return nlohmann::json::parse(text, [&](int, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
        path.push_back({false, 0, {}});
        break;
      case Event::array_start:
        path.push_back({true, 0, {}});
        break;
      case Event::key:
        if (!path.empty()) path.back().key = parsed.get<std::string>();
        ++string_index;
        break;
      case Event::value:
        if (parsed.is_string()) {
          if (is_delta_content(path)) content_index = string_index;
          ++string_index;
        }
        next_element();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!path.empty()) path.pop_back();
        next_element();
        break;
    }
    return true;
  });
}

// No content token, or no edge recorded for it, gives nullopt.
template <class Edges>
std::optional<std::uint16_t> edge_of(const Edges& edges, std::optional<std::size_t> string_index) {
  if (!string_index) return std::nullopt;
  for (const auto& edge : edges) {
    if (edge.string_index == *string_index) return edge.code_unit;
  }
  return std::nullopt;
}

}  // namespace

// A pending high half and this fragment's leading low half join into one character. An unmatched
// half on either side becomes U+FFFD. The fragment's own trailing high half is kept for the next
// call.
std::string SurrogateJoiner::take(StreamChunk fragment) {
  std::string out;
  if (pending_high_ && fragment.leading_low) {
    out = join_surrogates(*pending_high_, *fragment.leading_low);
  } else {
    if (pending_high_) out.append(kReplacementCharacter);
    if (fragment.leading_low) out.append(kReplacementCharacter);
  }
  pending_high_ = fragment.trailing_high;
  // Nothing to prepend, so the text is moved out without a copy.
  if (out.empty()) return std::move(fragment.text);
  out.append(fragment.text);
  return out;
}

// A high half still waiting has no partner. It becomes one U+FFFD, and the joiner is left empty.
std::string SurrogateJoiner::finish() {
  if (!pending_high_) return {};
  pending_high_.reset();
  return std::string(kReplacementCharacter);
}

StreamChunk read_stream_chunk(std::string_view data) {
  // Compared before any parsing, since this marker is not JSON.
  if (data == "[DONE]") return {StreamChunk::Kind::Done, {}};
  RepairedJson repaired = repair_surrogate_escapes(data);
  const std::string_view text = repaired.changed ? std::string_view(repaired.text) : data;
  // Path tracking is done only when the repair found a surrogate at a string's edge.
  const bool content_edges_possible = !repaired.trailing_high.empty() || !repaired.leading_low.empty();
  std::optional<std::size_t> content_index;
  nlohmann::json chunk;
  try {
    chunk = content_edges_possible ? parse_locating_content(text, content_index) : nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("invalid chunk: ") + e.what());
  }
  if (!chunk.is_object()) return failure("invalid chunk: not a JSON object");

  // A null error counts as none. A non-object error, or one without a string message, is reported
  // as its JSON text.
  if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return failure(message->get<std::string>());
    }
    return failure(quillo::dump_json(*error));
  }

  auto choices = chunk.find("choices");
  // A missing or mistyped step on the path to the content gives a default StreamChunk rather than
  // a failure.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return {};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return {};
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return {};
  StreamChunk fragment{StreamChunk::Kind::Fragment, content->get<std::string>()};
  // The repair wrote U+FFFD for each edge surrogate; take it back out so the
  // stream can join the halves.
  fragment.leading_low = edge_of(repaired.leading_low, content_index);
  fragment.trailing_high = edge_of(repaired.trailing_high, content_index);
  // Each edge is a single U+FFFD at the start or end of the text; erasing its bytes leaves only
  // the fragment's own characters.
  if (fragment.leading_low) fragment.text.erase(0, kReplacementCharacter.size());
  if (fragment.trailing_high) fragment.text.erase(fragment.text.size() - kReplacementCharacter.size());
  return fragment;
}

}  // namespace quillo::openai
