/*
 * ConversationSax is the event handler that nlohmann's sax_parse drives over the stream. depth_
 * tracks nesting: 0 is outside the top array, 1 is inside it, and 2 or more is inside one item.
 * Each object item is built in current_ through stack_, a chain of pointers to its open
 * containers, and is handed to the consumer when it closes. Items that are not objects, or that
 * pass the size cap, are read past and only counted in outcome. read_conversation_stream turns the
 * parse result, the handler's error text and the outcome into the Result.
 */
#include "import/conversation_stream.h"

#include <vector>

namespace quillo::import {

namespace {

using json = nlohmann::json;

class ConversationSax {
 public:
  ConversationSax(const std::function<bool(json&&)>& consumer, StreamLimits limits)
      : consumer_(consumer), limits_(limits) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) {
    // Both strings and keys count toward the current conversation's size.
    count(v.size());
    return value(json(std::move(v)));
  }
  // Binary values cannot come from JSON text, so they are stored as null.
  bool binary(json::binary_t&) { return value(json(nullptr)); }

  bool key(std::string& k) {
    count(k.size());
    // The key is kept until the next value or container. add uses it when the parent is an object.
    key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t) { return open(json::object()); }
  // The top-level array itself gets no container: it only moves depth_ from 0 to 1.
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open(json::array());
  }
  bool end_object() { return close(); }
  bool end_array() {
    // Closing the top-level array is handled here. A nested array that ends at depth 1 has already
    // been dropped to 1 by close.
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    return close();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // The position is the byte offset where the parser stopped.
    error_ = "The conversations file is not valid JSON (at byte " + std::to_string(position) + "): " + error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  StreamOutcome outcome;

 private:
  void count(std::size_t bytes) {
    // Nothing is counted outside a conversation or while skipping one.
    if (skipping_ || stack_.empty()) return;
    bytes_ += bytes + 8;  // a little for each value's own cost
    if (bytes_ > limits_.max_conversation_bytes) {
      skipping_ = true;
      ++outcome.too_large;
      // Dropping what was built so far keeps memory bounded. The rest of the conversation is read
      // past until its object closes.
      stack_.clear();
      current_ = json();
    }
  }

  bool top_level_value() {
    // A scalar or container at depth 0 means the top-level value is not an array.
    if (depth_ == 0) {
      error_ = "The conversations file does not hold a list of conversations";
      return false;
    }
    return true;
  }

  // A scalar value: at depth 1 it is an item that is not a conversation.
  bool value(json v) {
    if (!top_level_value()) return false;
    if (depth_ == 1) {
      ++outcome.not_objects;
      return true;
    }
    if (skipping_) return true;
    // count(0) adds the per-value allowance, and the cap may trigger here before the value is
    // added.
    count(0);
    if (skipping_) return true;
    add(std::move(v));
    return true;
  }

  json* add(json v) {
    // stack_ holds only open ancestors. Appending to the deepest one can move only its earlier,
    // already closed children, so no pointer still on the stack becomes invalid.
    json& parent = *stack_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  bool open(json container) {
    if (!top_level_value()) return false;
    if (depth_ >= limits_.max_depth) {
      error_ = "The conversations file nests deeper than an export does";
      return false;
    }
    // A new item of the top array starts here. The byte count resets, and an array item is marked
    // for skipping and counted as not an object.
    if (depth_ == 1) {
      bytes_ = 0;
      skipping_ = !container.is_object();
      if (skipping_) {
        ++outcome.not_objects;
      } else {
        current_ = std::move(container);
        stack_.assign(1, &current_);
      }
      ++depth_;
      return true;
    }
    ++depth_;
    if (skipping_) return true;
    count(0);
    if (skipping_) return true;
    // The pointer to the new child is pushed so that later values go inside it.
    stack_.push_back(add(std::move(container)));
    return true;
  }

  bool close() {
    --depth_;
    if (!skipping_ && !stack_.empty()) stack_.pop_back();
    // Only a close that returns depth_ to 1 ends a top-level item.
    if (depth_ != 1) return true;
    const bool was_skipping = skipping_;
    skipping_ = false;
    stack_.clear();
    if (was_skipping) return true;
    json conversation = std::move(current_);
    current_ = json();
    // The conversation is moved out before the call so that current_ is empty for the next item.
    // Returning false makes sax_parse stop at once.
    if (!consumer_(std::move(conversation))) {
      outcome.stopped = true;
      return false;
    }
    return true;
  }

  const std::function<bool(json&&)>& consumer_;
  StreamLimits limits_;
  std::size_t depth_ = 0;
  json current_;
  std::vector<json*> stack_;
  std::string key_;
  std::uint64_t bytes_ = 0;
  bool skipping_ = false;
  std::string error_;
};

}  // namespace

Result<StreamOutcome> read_conversation_stream(std::istream& in, const std::function<bool(json&&)>& consumer,
                                               StreamLimits limits) {
  ConversationSax sax(consumer, limits);
  // The final true makes the parse strict, so trailing content after the array is an error.
  const bool finished = json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true);
  // Stopping is checked first because a consumer's stop also makes sax_parse return false, and
  // that must not be reported as a parse error.
  if (sax.outcome.stopped) return sax.outcome;
  if (!finished) {
    return make_error(sax.error().empty() ? std::string("The conversations file could not be read") : sax.error());
  }
  return sax.outcome;
}

}  // namespace quillo::import
