#include "openai/audio_container.h"

namespace quillo::openai {

namespace {

constexpr AudioContainer kWebm{"audio.webm", "audio/webm"};
constexpr AudioContainer kMp4{"audio.m4a", "audio/mp4"};
constexpr AudioContainer kOgg{"audio.ogg", "audio/ogg"};
constexpr AudioContainer kWav{"audio.wav", "audio/wav"};
constexpr AudioContainer kMp3{"audio.mp3", "audio/mpeg"};

bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// An MPEG audio frame header: 11 set sync bits, a version other than the
// reserved one, and a layer other than the reserved 00 (which is how AAC's
// ADTS headers, sharing the sync bits, are told apart).
bool is_mpeg_audio_frame(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  auto first = static_cast<unsigned char>(bytes[0]);
  auto second = static_cast<unsigned char>(bytes[1]);
  if (first != 0xFF || (second & 0xE0) != 0xE0) return false;
  bool reserved_version = (second & 0x18) == 0x08;
  bool reserved_layer = (second & 0x06) == 0x00;
  return !reserved_version && !reserved_layer;
}

}  // namespace

AudioContainer sniff_audio_container(std::string_view bytes) {
  if (has_at(bytes, 0, "\x1A\x45\xDF\xA3")) return kWebm;
  if (has_at(bytes, 4, "ftyp")) return kMp4;
  if (has_at(bytes, 0, "OggS")) return kOgg;
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WAVE")) return kWav;
  if (has_at(bytes, 0, "ID3") || is_mpeg_audio_frame(bytes)) return kMp3;
  return kWebm;
}

}  // namespace quillo::openai
