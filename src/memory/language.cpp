/*
 * Picks the language in which a memory's summary is requested and builds the request for it.
 * `choose_summary_language` lower-cases the transcript with ICU, then walks `kLanguages` in order
 * and returns the first row with a matching marker. The English row has no markers, so it ends
 * every search. `summary_request` puts the chosen row's system prompt first. It then builds the
 * user message from the row's instruction, request head, the shared tail and the transcript in its
 * original case. All data is constant and no state is kept between calls.
 */
#include "memory/language.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace quillo::memory {

namespace {

// French is tested first: " la " and " de " are Spanish markers too, and a
// transcript holding them is summarised in French.
constexpr std::array<std::string_view, 7> kFrenchMarkers = {
    "je ", " le ", " la ", " de ", " est ", " pour ", "français"};
// Spanish is tested only after no French marker matched.
constexpr std::array<std::string_view, 7> kSpanishMarkers = {
    " el ", " la ", " de ", " que ", " con ", "español", "qué"};

constexpr SummaryLanguage kFrench{
    "French",
    kFrenchMarkers,
    "CRITIQUE : Tu DOIS écrire ENTIÈREMENT en FRANÇAIS. N'utilise PAS l'anglais.",
    "Tu es un assistant expert en extraction d'informations clés. Ta mission : identifier et capturer UNIQUEMENT les éléments actionnables, décisions prises, chiffres précis, et faits importants d'une conversation. Tu dois TOUJOURS répondre en français.",
    "Extrais les points clés de cette conversation de manière structurée et précise :\n"
    "- Décisions prises et leurs justifications\n"
    "- Chiffres, prix, dates et données précises mentionnés\n"
    "- Actions à faire ou prochaines étapes\n"
    "- Points techniques ou insights importants\n"
    "- Faits cruciaux à retenir\n"
    "\n"
    "IMPORTANT : Sois PRÉCIS, inclus tous les détails spécifiques (noms, nombres, dates). Évite les généralités.",
};
constexpr SummaryLanguage kSpanish{
    "Spanish",
    kSpanishMarkers,
    "CRÍTICO: DEBES escribir COMPLETAMENTE en ESPAÑOL. NO uses inglés.",
    "Eres un asistente experto en extraer información clave. Tu misión: identificar y capturar ÚNICAMENTE elementos accionables, decisiones tomadas, cifras precisas y hechos importantes de una conversación. SIEMPRE debes responder en español.",
    "Extrae los puntos clave de esta conversación de manera estructurada y precisa:\n"
    "- Decisiones tomadas y sus justificaciones\n"
    "- Cifras, precios, fechas y datos precisos mencionados\n"
    "- Acciones a realizar o próximos pasos\n"
    "- Puntos técnicos o insights importantes\n"
    "- Hechos cruciales para recordar\n"
    "\n"
    "IMPORTANTE: Sé PRECISO, incluye todos los detalles específicos (nombres, números, fechas). Evita generalidades.",
};
// Its empty markers make this the default row. It must stay last, because choose_summary_language
// returns the first row with no markers.
constexpr SummaryLanguage kEnglish{
    "English",
    {},
    "CRITICAL: You MUST write ENTIRELY in ENGLISH. Do NOT use other languages.",
    "You are an expert assistant at extracting key information. Your mission: identify and capture ONLY actionable items, decisions made, precise numbers, and important facts from a conversation. You must ALWAYS respond in English.",
    "Extract the key points from this conversation in a structured and precise way:\n"
    "- Decisions made and their justifications\n"
    "- Numbers, prices, dates, and precise data mentioned\n"
    "- Actions to take or next steps\n"
    "- Technical points or important insights\n"
    "- Crucial facts to remember\n"
    "\n"
    "IMPORTANT: Be PRECISE, include all specific details (names, numbers, dates). Avoid generalities.",
};

// The array order is the test order.
constexpr std::array<SummaryLanguage, 3> kLanguages = {kFrench, kSpanish, kEnglish};

// The same for every language.
constexpr std::string_view kRequestTail =
    " Focus on the key topics, decisions, and important information that should be remembered. Be specific and factual.\n"
    "\n"
    "Conversation:\n";

// A plain byte search with no word boundaries. A marker with a leading space, such as " el ",
// never matches at the transcript's very first byte.
bool mentions_any(std::string_view text, std::span<const std::string_view> markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// ICU measures strings in int32_t; a longer text is lowered in pieces cut
// between characters.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

}  // namespace

// A span over the constant array, valid for the whole program.
std::span<const SummaryLanguage> summary_languages() { return kLanguages; }

// Each piece's lower-cased bytes are appended to lowered through the sink. A text of at most 1 GiB
// is handled as a single piece.
std::string to_lower_unicode(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lowered);
  while (!text.empty()) {
    std::size_t piece = text.size();
    if (piece > kPieceBytes) {
      // The piece is cut at 1 GiB, then moved back while the byte at the cut is a UTF-8 trail
      // byte. The next piece therefore starts on a lead byte.
      piece = kPieceBytes;
      while (piece > 0 && U8_IS_TRAIL(static_cast<unsigned char>(text[piece]))) --piece;
      // A gigabyte of nothing but trail bytes has no character start to cut at, so the full piece
      // is taken.
      if (piece == 0) piece = kPieceBytes;
    }
    // Reset for every piece, because an ICU call does nothing when status already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale gives root casing with no tailoring; no edits are recorded.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(piece)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) {
      // Only memory exhaustion gets here; keeping the text's own case still
      // yields a valid (English) choice.
      lowered.append(text.substr(0, piece));
    }
    text.remove_prefix(piece);
  }
  return lowered;
}

const SummaryLanguage& choose_summary_language(std::string_view transcript) {
  const std::string lowered = to_lower_unicode(transcript);
  for (const SummaryLanguage& language : kLanguages) {
    if (language.markers.empty() || mentions_any(lowered, language.markers)) return language;
  }
  // Unreachable while the last row has no markers.
  return kLanguages.back();
}

// Reserves the user message's exact size; the 2 is the "\n\n" after the instruction.
openai::ChatMessages summary_request(const SummaryLanguage& language, std::string_view transcript) {
  std::string request;
  request.reserve(language.instruction.size() + language.request_head.size() + kRequestTail.size() +
                  transcript.size() + 2);
  request += language.instruction;
  request += "\n\n";
  request += language.request_head;
  request += kRequestTail;
  request += transcript;
  return {{"system", std::string(language.system_prompt)}, {"user", std::move(request)}};
}

}  // namespace quillo::memory
