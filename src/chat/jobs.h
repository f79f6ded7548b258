// The two detached follow-up jobs of a message turn: the title job and the
// automatic memory job.
//
// A job is started by a turn once its reply is stored. It waits its delay on
// the runtime's timer (no thread is parked), then makes its provider
// requests with the database lock released and takes the lock only to read
// what it needs and to store its result. The memory job runs in the
// conversation's memory turn (AppState::memory_runs), so two memory runs of
// one conversation never overlap. Nothing awaits, cancels or hears from a
// job; it keeps its own references to the shared state, so it may outlive
// the turn. If the runtime ends first, a waiting job is dropped and stores
// nothing.
//
// Threads: the `start_*` functions may be called from any thread and return
// at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/runtime.h"
#include "chat/title.h"
#include "db/database.h"

namespace quillo::chat {

struct ChatOptions {
  // How long each job waits before it starts.
  std::chrono::milliseconds title_delay{5000};
  std::chrono::milliseconds memory_delay{10000};
};

// What a turn needs to start jobs.
struct JobStarter {
  app::Runtime* runtime = nullptr;
  app::AppState state;
  ChatOptions options;
  // Where the preferences live (the automatic memory switch).
  std::filesystem::path data_dir;
};

void start_title_job(const JobStarter& starter, TitleJob job);

// What the automatic memory job is given, all owned copies.
struct MemoryJob {
  std::string conversation_id;
  std::string api_key;  // already trimmed
};

void start_memory_job(const JobStarter& starter, MemoryJob job);

// The memory job's run: the memory generation in the conversation's memory
// turn, then its one outcome line. Everything it needs to decide whether a
// memory is due (the newest memory, the message count) is read when its
// turn comes, so two jobs started close together never cover the same
// message. `done` (optional) runs after the outcome line.
void run_memory_job(const app::AppState& state, const MemoryJob& job, std::function<void()> done = {});

// How much of a new memory the outcome line shows, in bytes.
inline constexpr std::size_t kMemoryPreviewBytes = 50;

}  // namespace quillo::chat
