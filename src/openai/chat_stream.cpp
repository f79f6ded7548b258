#include "openai/chat_stream.h"

#include <nlohmann/json.hpp>

#include "app/json_text.h"

namespace quillo::openai {

namespace {

StreamChunk failure(std::string description) {
  return {StreamChunk::Kind::Failure, std::string(kStreamErrorPrefix) + std::move(description)};
}

}  // namespace

StreamChunk read_stream_chunk(std::string_view data) {
  if (data == "[DONE]") return {StreamChunk::Kind::Done, {}};
  nlohmann::json chunk;
  try {
    chunk = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("invalid chunk: ") + e.what());
  }
  if (!chunk.is_object()) return failure("invalid chunk: not a JSON object");

  if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return failure(message->get<std::string>());
    }
    return failure(app::dump_json(*error));
  }

  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return {};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return {};
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return {};
  return {StreamChunk::Kind::Fragment, content->get<std::string>()};
}

}  // namespace quillo::openai
