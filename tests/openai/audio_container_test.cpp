/*
 * Checks that sniff_audio_container picks an upload file name and content type from the first
 * bytes of a recording. Anything it does not recognise falls back to audio.webm and audio/webm,
 * including empty input, AAC ADTS, RIFF that is not WAVE, and a bare "ftyp" with no box size
 * before it.
 */
#include "openai/audio_container.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::openai {
namespace {

TEST(SniffAudioContainer, NamesTheFileAfterTheFirstBytes) {
  using namespace std::string_literals;
  // The s suffix makes full std::string values; built from plain char arrays, these strings would
  // stop at their first zero byte.
  const std::tuple<const char*, std::string, std::string_view, std::string_view> cases[] = {
      {"WebM (EBML)", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s + "webm", "audio.webm", "audio/webm"},
      {"MP4 as WebKitGTK records it", "\x00\x00\x00\x1C" "ftypiso5\x00\x00\x02\x00"s, "audio.m4a", "audio/mp4"},
      {"M4A", "\x00\x00\x00\x20" "ftypM4A \x00\x00\x00\x00"s, "audio.m4a", "audio/mp4"},
      {"Ogg", "OggS\x00\x02\x00\x00"s, "audio.ogg", "audio/ogg"},
      {"WAV", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio.wav", "audio/wav"},
      {"MP3 with ID3 tag", "ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio.mp3", "audio/mpeg"},
      {"MP3 frame sync", "\xFF\xFB\x90\x64\x00"s, "audio.mp3", "audio/mpeg"},
      {"AAC ADTS is not MP3", "\xFF\xF1\x50\x80\x02"s, "audio.webm", "audio/webm"},
      {"RIFF but not WAVE", "RIFF\x24\x08\x00\x00" "AVI LIST"s, "audio.webm", "audio/webm"},
      {"ftyp too early", "ftyp"s, "audio.webm", "audio/webm"},
      {"unknown", "hello world"s, "audio.webm", "audio/webm"},
      {"empty", ""s, "audio.webm", "audio/webm"},
  };
  for (const auto& [name, bytes, file_name, content_type] : cases) {
    SCOPED_TRACE(name);
    auto container = sniff_audio_container(bytes);
    EXPECT_EQ(container.file_name, file_name);
    EXPECT_EQ(container.content_type, content_type);
  }
}

}  // namespace
}  // namespace quillo::openai
