// The search commands:
//  - `search_history {query, limit}`: messages and memories whose text
//    matches what the user typed (see search/query.h), grouped, best first,
//    each with its conversation, date and a marked snippet;
//  - `get_memory_source {memoryId}`: the stretch of messages a memory was
//    made from, or null.
#pragma once

#include "app/router.h"

namespace quillo::search {

void register_search_commands(app::Router& router);

}  // namespace quillo::search
