// Which container a recording is in, judged from its first bytes.
//
// The provider takes the audio format from the uploaded file's name. The web
// view records MP4 audio on this platform where other engines record WebM,
// so the name is chosen from the bytes rather than fixed.
#pragma once

#include <string_view>

namespace quillo::openai {

struct AudioContainer {
  std::string_view file_name;     // "audio.webm", "audio.m4a", ...
  std::string_view content_type;  // "audio/webm", "audio/mp4", ...
};

// WebM/Matroska -> audio.webm, MP4/M4A (an "ftyp" box) -> audio.m4a,
// Ogg -> audio.ogg, RIFF/WAVE -> audio.wav, MP3 (ID3 tag or MPEG audio
// frame sync) -> audio.mp3; anything else -> audio.webm.
AudioContainer sniff_audio_container(std::string_view bytes);

}  // namespace quillo::openai
