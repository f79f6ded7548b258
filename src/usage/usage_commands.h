// `get_usage_totals`: the sums behind the usage dialog's figures, in one
// command instead of one get_messages call per conversation.
#pragma once

#include "app/router.h"

namespace quillo::usage {

void register_usage_commands(app::Router& router);

}  // namespace quillo::usage
