/*
 * Tests the base64 codec and the attachment-naming helpers. Encoding must match the standard test
 * vectors, and decoding must round-trip every byte value. Decoding must also refuse anything but
 * padded standard-alphabet text, with an error message that names the problem and its offset. The
 * naming tests fix how a payload is cut from an argument, and how a stored extension and a MIME
 * type follow from a file name.
 */
#include "media/base64.h"

#include <gtest/gtest.h>

#include "media/attachments.h"

namespace quillo::media {
namespace {

// Copies the characters one to one as bytes, so an empty view gives an empty vector; the empty
// vector case relies on this.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RoundTripsTheRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.message();
    EXPECT_EQ(decoded.value(), bytes_of(plain)) << encoded;
  }
}

// The values run from 255 down to 0, so each byte value occurs exactly once, and the output is
// checked for both '+' and '/' before decoding.
TEST(Base64, EveryByteValueSurvivesARoundTrip) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  const std::string text = encode_base64(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  auto decoded = decode_base64(text);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded.value(), all);
}

// Each reason only has to appear as a substring of the error message, and offsets count characters
// from zero. In "Zh==" the 'h' is alphabet index 33 (binary 100001), and its low four bits would
// spill past the single decoded byte, so it is refused. "Zg==" ('g' is index 32, binary 100000)
// decodes in the vector test. In "Zm9=" the '9' is index 61, which has its low two bits set.
TEST(Base64, RejectsAnythingButStrictPaddedStandardText) {
  struct Case {
    const char* text;
    const char* reason;  // part of the expected error text
  };
  const Case cases[] = {
      {"Zg", "invalid length 2"},                   // padding missing
      {"Zm9vYg", "invalid length 6"},               // padding missing
      {"Zm9vYg=", "invalid length 7"},              // one of two pad characters missing
      {"Zm9v YmFy", "invalid character 0x20 at offset 4"},
      {"Zm9vYmFy\n", "invalid character 0x0A at offset 8"},
      {"Zm9-", "invalid character 0x2D at offset 3"},   // URL-safe alphabet
      {"Zm9_", "invalid character 0x5F at offset 3"},
      {"Zg==Zg==", "invalid character 0x3D at offset 2"},  // padding inside
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zh==", "invalid last character at offset 1"},  // leftover bits set
      {"Zm9=", "invalid last character at offset 2"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_NE(decoded.message().find(c.reason), std::string::npos) << c.text << " -> " << decoded.message();
  }
}

// The cases expect the text after the first comma up to any following comma. With no comma the
// whole argument is the payload, and it is empty when nothing follows the comma.
TEST(AttachmentNaming, Base64IsTakenAfterTheFirstComma) {
  const std::pair<const char*, const char*> cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
      {"iVBORw0KGgo=", "iVBORw0KGgo="},
      {"a,b,c", "b"},
      {",", ""},
      {"prefix,", ""},
  };
  for (const auto& [argument, payload] : cases) EXPECT_EQ(base64_payload(argument), payload) << argument;
}

// The extension is expected to be the text after the last dot, in its original case. It is jpg
// when there is no dot and empty after a trailing dot. The MIME type is image/png or image/webp
// only for exactly lowercase matches; every other name, GIF included, gets image/jpeg.
TEST(AttachmentNaming, ExtensionAndMimeTypeComeFromTheName) {
  struct Case {
    const char* name;
    const char* extension;
    const char* mime;
  };
  const Case cases[] = {
      {"holiday.PNG", "PNG", "image/jpeg"},
      {"holiday.png", "png", "image/png"},
      {"x.webp", "webp", "image/webp"},
      {"x.WebP", "WebP", "image/jpeg"},
      {"scan.jpg", "jpg", "image/jpeg"},
      {"animation.gif", "gif", "image/jpeg"},
      {"photo", "jpg", "image/jpeg"},
      {"photo.", "", "image/jpeg"},
      {"archive.tar.png", "png", "image/png"},
      {".png", "png", "image/png"},
      {"", "jpg", "image/jpeg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(mime_type_for(c.name), c.mime) << c.name;
  }
}

}  // namespace
}  // namespace quillo::media
