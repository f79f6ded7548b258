// One import of a ChatGPT data export (a ZIP, or a bare conversations.json)
// into the database.
//
// The conversations file is read as a stream, one conversation at a time.
// Each conversation is checked against `imported_conversations` and then
// written whole in its own transaction, with the database lock taken for
// that conversation only and released before the next, so the window's
// commands go on meanwhile. Images are copied into the attachments folder
// (under new names; archive names never reach the file system) with their
// thumbnails before the transaction, and removed again if it fails. So a
// cancelled or failed import leaves every conversation either whole or
// absent: the database holds what it held before plus the conversations
// finished until then.
//
// Importing the same export again adds nothing: a conversation seen before
// is skipped unless the export is newer, and then only the messages after
// the last one imported are appended (if the thread still passes through
// it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/database.h"
#include "import/conversation_stream.h"
#include "import/conversation_thread.h"
#include "import/zip_archive.h"

namespace quillo::import {

struct ImportSummary {
  std::uint64_t imported = 0;          // new conversations
  std::uint64_t updated = 0;           // known ones that got new messages
  std::uint64_t already_imported = 0;  // known ones with nothing new
  std::uint64_t messages = 0;          // messages written
  std::uint64_t images = 0;            // image attachments written
  std::uint64_t repaired_text = 0;     // malformed UTF-8 or lone surrogates replaced
  LeftOut left_out;                    // conversations and parts left out, by reason
  bool cancelled = false;
  // Set when the import stopped early on an error; everything counted above
  // was written before it.
  std::optional<std::string> stopped_by;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_total = 0;
};

nlohmann::ordered_json to_json(const ImportSummary& summary);

struct ImportLimits {
  ArchiveLimits archive;
  StreamLimits stream;
};

struct ImportHooks {
  // Asked between conversations.
  std::function<bool()> cancelled = [] { return false; };
  // After each conversation, with the counts so far.
  std::function<void(const ImportSummary&)> progress = [](const ImportSummary&) {};
  // Runs `work` with the database lock held and returns when it is done,
  // or fails when it could not be run.
  std::function<Result<void>(const std::function<void(db::Database&)>& work)> locked;
};

// Fails (having written nothing) when the file cannot be used at all: not a
// ZIP or JSON, a refused archive, no conversations file. Otherwise answers
// the summary, also when it stopped early (`cancelled`, `stopped_by`).
Result<ImportSummary> run_import(const std::filesystem::path& source, const std::filesystem::path& data_dir,
                                 const ImportHooks& hooks, const ImportLimits& limits = {});

}  // namespace quillo::import
