// The commands of memory proposals:
//   propose_memories: queues every imported conversation not yet proposed
//     and starts the background run; answers the progress (proposer.h).
//     "memory_proposal_progress" events follow the run.
//   cancel_memory_proposals: answers whether a run was under way.
//   get_memory_proposals: the progress, also when nothing runs.
//   keep_memory {id} / discard_memory {id}: switches a memory to review on
//     and clears its mark, or deletes it; a memory not to review is refused.
//   keep_all_memories {conversationId} / discard_all_memories
//     {conversationId}: the same for every memory to review of that
//     conversation ("" for every conversation); answer how many.
#pragma once

#include <memory>

#include "app/router.h"
#include "proposals/proposer.h"

namespace quillo::proposals {

// Registers the commands around `proposer` (which the caller resumes at
// start-up and shuts down before the workers stop).
void register_proposal_commands(app::Router& router, std::shared_ptr<Proposer> proposer);

}  // namespace quillo::proposals
