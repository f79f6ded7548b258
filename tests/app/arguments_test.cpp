/*
 * Tests decode_arguments, which checks a command's JSON arguments against a table of named, typed
 * specs. A parameterised table pairs a spec table, a command name and an argument text with either
 * success or the exact failure message expected. Each message names the argument and the command,
 * then the type problem found. Two further tests check that decoded values read back as they were
 * sent, and that a command with an empty spec table accepts any argument value.
 */
#include "app/arguments.h"

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

using nlohmann::json;

const ArgSpec kToggle[] = {{"id", ArgType::String}, {"isActive", ArgType::Boolean}};
// The order here matters: when model and images are given but conversationId is missing, the
// failure names conversationId, because it is the first spec in the table, even though it is the
// key absent from the JSON text.
const ArgSpec kImages[] = {{"conversationId", ArgType::String},
                           {"message", ArgType::String},
                           {"images", ArgType::StringList},
                           {"model", ArgType::String}};
// limit is the only Integer spec, so every integer case uses kSearch: a negative value passes,
// while a string, a fraction and 18446744073709551615 (above the largest signed 64-bit value) all
// fail.
const ArgSpec kSearch[] = {{"query", ArgType::String}, {"limit", ArgType::Integer}};

struct DecodeCase {
  const char* name;
  std::span<const ArgSpec> table;
  const char* command;
  const char* arguments;
  // When set, it is compared with decoded.message() in full, so any change of wording in the
  // decoder's messages means changing these texts too.
  const char* failure;  // nullptr when decoding must succeed
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AnswersAsExpected) {
  const auto& c = GetParam();
  // Each case's argument text is parsed here, and json::parse throws on malformed input, so every
  // text in the table must be valid JSON.
  auto decoded = decode_arguments(c.command, c.table, json::parse(c.arguments));
  if (c.failure == nullptr) {
    EXPECT_TRUE(decoded.ok()) << decoded.message();
  } else {
    // ASSERT ends the case here, so the message is compared only when decoding has failed.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.message(), c.failure);
  }
}

// The last argument names each generated test after the case's name field, so names must be unique
// and use only letters, digits and underscores. extra_keys_ignored also shows that keys match
// case-sensitively: the integer under ID is not taken for id.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DecodeTable,
    ::testing::Values(
        DecodeCase{"integer", kSearch, "search_history", R"({"query": "q", "limit": 20})", nullptr},
        DecodeCase{"negative_integer", kSearch, "search_history", R"({"query": "q", "limit": -3})", nullptr},
        DecodeCase{"integer_as_string", kSearch, "search_history", R"({"query": "q", "limit": "20"})",
                   "invalid args `limit` for command `search_history`: invalid type: string \"20\", expected an "
                   "integer"},
        DecodeCase{"fraction_is_not_an_integer", kSearch, "search_history", R"({"query": "q", "limit": 2.5})",
                   "invalid args `limit` for command `search_history`: invalid type: floating point `2.5`, "
                   "expected an integer"},
        DecodeCase{"integer_beyond_64_bits", kSearch, "search_history",
                   R"({"query": "q", "limit": 18446744073709551615})",
                   "invalid args `limit` for command `search_history`: invalid type: integer "
                   "`18446744073709551615`, expected an integer"},
        DecodeCase{"missing_key", kToggle, "toggle_memory_active", R"({"isActive": true})",
                   "invalid args `id` for command `toggle_memory_active`: command toggle_memory_active missing "
                   "required key id"},
        DecodeCase{"boolean_as_string", kToggle, "toggle_memory_active", R"({"id": "m", "isActive": "true"})",
                   "invalid args `isActive` for command `toggle_memory_active`: invalid type: string \"true\", "
                   "expected a boolean"},
        DecodeCase{"number_is_not_a_string", kToggle, "toggle_memory_active", R"({"id": 5, "isActive": true})",
                   "invalid args `id` for command `toggle_memory_active`: invalid type: integer `5`, expected a "
                   "string"},
        DecodeCase{"null_is_not_a_string", kToggle, "toggle_memory_active", R"({"id": null, "isActive": true})",
                   "invalid args `id` for command `toggle_memory_active`: invalid type: null, expected a string"},
        DecodeCase{"float", kToggle, "toggle_memory_active", R"({"id": 1.5, "isActive": true})",
                   "invalid args `id` for command `toggle_memory_active`: invalid type: floating point `1.5`, "
                   "expected a string"},
        DecodeCase{"first_problem_in_table_order", kImages, "send_message_with_images",
                   R"({"model": 1, "images": 2})",
                   "invalid args `conversationId` for command `send_message_with_images`: command "
                   "send_message_with_images missing required key conversationId"},
        DecodeCase{"images_not_an_array", kImages, "send_message_with_images",
                   R"({"conversationId": "c", "message": "m", "images": "x", "model": "g"})",
                   "invalid args `images` for command `send_message_with_images`: invalid type: string \"x\", "
                   "expected a sequence of strings"},
        DecodeCase{"images_item_not_a_string", kImages, "send_message_with_images",
                   R"({"conversationId": "c", "message": "m", "images": ["a", {}], "model": "g"})",
                   "invalid args `images` for command `send_message_with_images`: invalid type: map, expected a "
                   "string"},
        DecodeCase{"arguments_not_an_object", kToggle, "toggle_memory_active", R"([1, 2])",
                   "invalid args `id` for command `toggle_memory_active`: invalid type: sequence, expected a map of "
                   "named arguments"},
        DecodeCase{"extra_keys_ignored", kToggle, "toggle_memory_active",
                   R"({"id": "m", "isActive": false, "other": [1], "ID": 3})", nullptr},
        DecodeCase{"empty_images_ok", kImages, "send_message_with_images",
                   R"({"conversationId": "", "message": "", "images": [], "model": ""})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A non-ASCII character and escaped quotes must come back unescaped and byte for byte, and a
// StringList must keep the order it was sent in.
TEST(Arguments, DecodedValuesAreTheSentOnes) {
  auto decoded = decode_arguments(
      "send_message_with_images", kImages,
      json::parse(R"({"conversationId": "c-1", "message": "hé \"quoted\"", "images": ["a", "b"], "model": "m"})"));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded.value().string("conversationId"), "c-1");
  EXPECT_EQ(decoded.value().string("message"), "hé \"quoted\"");
  EXPECT_EQ(decoded.value().strings("images"), (std::vector<std::string>{"a", "b"}));
}

TEST(Arguments, CommandWithoutArgumentsAcceptsAnything) {
  EXPECT_TRUE(decode_arguments("get_conversations", {}, json::object()).ok());
  // With an empty table even a null argument value passes, unlike the sequence that fails against
  // kToggle in arguments_not_an_object.
  EXPECT_TRUE(decode_arguments("get_conversations", {}, json(nullptr)).ok());
}

}  // namespace
}  // namespace quillo::app
