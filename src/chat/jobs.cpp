#include "chat/jobs.h"

#include "memory/generation.h"
#include "common/log.h"

namespace quillo::chat {

namespace {

// Delay, then the lock, then `work` under it. The lock reference travels with
// the job so the Database outlives the turn that started it.
template <class Work>
void start_locked_after(const JobStarter& starter, std::chrono::milliseconds delay, Work work) {
  starter.runtime->spawn_after(delay, [lock = starter.lock, work = std::move(work)]() mutable {
    lock->with_lock([work = std::move(work)](db::Database& db) mutable { work(db); });
  });
}

}  // namespace

void start_title_job(const JobStarter& starter, TitleJob job) {
  start_locked_after(starter, starter.options.title_delay,
                     [job = std::move(job)](db::Database& db) { run_title_job(db, job); });
}

void start_memory_job(const JobStarter& starter, MemoryJob job) {
  start_locked_after(starter, starter.options.memory_delay,
                     [job = std::move(job)](db::Database& db) { run_memory_job(db, job); });
}

void run_memory_job(db::Database& db, const MemoryJob& job) {
  auto memory = memory::auto_generate_memory(db, job.conversation_id, job.api_key);
  if (memory) {
    write_log_line("[AUTO-MEMORY] Generated: " + memory::log_preview(memory.value().content, kMemoryPreviewBytes));
  } else {
    write_log_line("[AUTO-MEMORY] Failed: " + memory.message());
  }
}

}  // namespace quillo::chat
