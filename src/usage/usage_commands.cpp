/*
 * Registers the get_usage_totals command on the router; its handler runs count_usage on the
 * database under the command lock and answers with the three totals as one JSON object.
 */
#include "usage/usage_commands.h"

#include "app/locked_command.h"
#include "usage/usage.h"

namespace quillo::usage {

void register_usage_commands(app::Router& router) {
  // Answers {"input_tokens", "output_tokens", "requests"}. One read under the
  // lock; no provider is asked.
  router.add("get_usage_totals",
             {{},
              [](const app::CommandContext& context, const app::Arguments&, app::Responder responder) {
                app::answer_under_lock(context, std::move(responder), [](db::Database& db) {
                  return app::to_outcome(count_usage(db), [](const UsageTotals& totals) {
                    // ordered_json keeps insertion order, so the answer's members always read
                    // input_tokens, output_tokens, requests.
                    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                    answer["input_tokens"] = totals.input_tokens;
                    answer["output_tokens"] = totals.output_tokens;
                    answer["requests"] = totals.requests;
                    return answer;
                  });
                });
              }});
}

}  // namespace quillo::usage
