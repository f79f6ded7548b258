/*
 * Starts the title and memory jobs as delayed runtime tasks and runs the memory job. Each task
 * captures its own copy of the state and the job, so nothing from the starter is needed once it is
 * scheduled.
 */
#include "chat/jobs.h"

#include "common/log.h"
#include "memory/generation.h"

namespace quillo::chat {

void start_title_job(const JobStarter& starter, TitleJob job) {
  starter.runtime->spawn_after(starter.options.title_delay, [state = starter.state, job = std::move(job)]() {
    run_title_job(state, job);
  });
}

void start_memory_job(const JobStarter& starter, MemoryJob job) {
  starter.runtime->spawn_after(starter.options.memory_delay,
                               [state = starter.state, job = std::move(job)]() { run_memory_job(state, job); });
}

// The callback logs either a preview of at most kMemoryPreviewBytes of the new memory or the
// failure message. `done`, when set, runs from that callback only after the line is written.
void run_memory_job(const app::AppState& state, const MemoryJob& job, std::function<void()> done) {
  memory::run_memory_generation(state, job.conversation_id, memory::MemoryRunKind::Job, job.api_key,
                                [done = std::move(done)](Result<db::Memory> memory) {
                                  if (memory) {
                                    write_log_line("[AUTO-MEMORY] Generated: " +
                                                   memory::log_preview(memory.value().content, kMemoryPreviewBytes));
                                  } else {
                                    write_log_line("[AUTO-MEMORY] Failed: " + memory.message());
                                  }
                                  if (done) done();
                                });
}

}  // namespace quillo::chat
