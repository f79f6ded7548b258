// The summary prompts as the provider must receive them, written out with
// real line breaks so they are checked independently of how the code spells
// them.
#pragma once

#include <string>

namespace quillo::memory::expected {

// One language's expected pair: the system message, and the user message up to the point where the
// transcript is appended.
struct Prompts {
  std::string system;
  std::string user_before_transcript;  // instruction, "\n\n", request head, common tail
};

// Starts with a space so it continues the instruction's last line, and ends with "Conversation:"
// and a newline so the transcript begins on its own line. All three languages append this same
// English tail.
inline const std::string kTail = R"( Focus on the key topics, decisions, and important information that should be remembered. Be specific and factual.

Conversation:
)";

// The raw strings keep the blank lines and list items exactly as the provider must see them; the
// system text is one line with no trailing newline.
inline const Prompts kEnglish{
    R"(You are an expert assistant at extracting key information. Your mission: identify and capture ONLY actionable items, decisions made, precise numbers, and important facts from a conversation. You must ALWAYS respond in English.)",
    R"(CRITICAL: You MUST write ENTIRELY in ENGLISH. Do NOT use other languages.

Extract the key points from this conversation in a structured and precise way:
- Decisions made and their justifications
- Numbers, prices, dates, and precise data mentioned
- Actions to take or next steps
- Technical points or important insights
- Crucial facts to remember

IMPORTANT: Be PRECISE, include all specific details (names, numbers, dates). Avoid generalities.)" + kTail};

// Same structure as kEnglish; every byte, accents included, must match what the provider receives.
inline const Prompts kSpanish{
    R"(Eres un asistente experto en extraer información clave. Tu misión: identificar y capturar ÚNICAMENTE elementos accionables, decisiones tomadas, cifras precisas y hechos importantes de una conversación. SIEMPRE debes responder en español.)",
    R"(CRÍTICO: DEBES escribir COMPLETAMENTE en ESPAÑOL. NO uses inglés.

Extrae los puntos clave de esta conversación de manera estructurada y precisa:
- Decisiones tomadas y sus justificaciones
- Cifras, precios, fechas y datos precisos mencionados
- Acciones a realizar o próximos pasos
- Puntos técnicos o insights importantes
- Hechos cruciales para recordar

IMPORTANTE: Sé PRECISO, incluye todos los detalles específicos (nombres, números, fechas). Evita generalidades.)" + kTail};

// The French text puts a space before each colon, and the comparison checks that like any other
// character.
inline const Prompts kFrench{
    R"(Tu es un assistant expert en extraction d'informations clés. Ta mission : identifier et capturer UNIQUEMENT les éléments actionnables, décisions prises, chiffres précis, et faits importants d'une conversation. Tu dois TOUJOURS répondre en français.)",
    R"(CRITIQUE : Tu DOIS écrire ENTIÈREMENT en FRANÇAIS. N'utilise PAS l'anglais.

Extrais les points clés de cette conversation de manière structurée et précise :
- Décisions prises et leurs justifications
- Chiffres, prix, dates et données précises mentionnés
- Actions à faire ou prochaines étapes
- Points techniques ou insights importants
- Faits cruciaux à retenir

IMPORTANT : Sois PRÉCIS, inclus tous les détails spécifiques (noms, nombres, dates). Évite les généralités.)" + kTail};

}  // namespace quillo::memory::expected
