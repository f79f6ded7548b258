/*
 * Registers the page's preferences commands on the router, all backed by one shared Store. A
 * shared StoreHolder is captured, through the shared_store lambda, by every handler, so they all
 * lock and write through the same Store. Each setter checks its argument first and, when the
 * argument is rejected, fails without touching the file. Otherwise it changes one field inside
 * Store::update and, like get_preferences, answers with the whole preferences as JSON.
 */
#include "preferences/commands.h"

#include <memory>
#include <mutex>

#include "preferences/preferences.h"

namespace quillo::preferences {

namespace {

using app::ArgType;
using app::CommandContext;
using app::Responder;

// Sends the failure message, or on success the JSON of the whole preferences.
void answer(const Responder& responder, const Result<Preferences>& outcome) {
  if (!outcome) {
    responder.fail(outcome.message());
    return;
  }
  responder.send(to_json(outcome.value()));
}

// The one store of the router's data folder, made at the first command
// (the router runs commands on several threads).
struct StoreHolder {
  std::once_flag made;
  std::unique_ptr<Store> store;
  // call_once builds the Store exactly once even when threads race; the data_dir of the first
  // context to arrive is the one kept for good.
  Store& of(const CommandContext& context) {
    std::call_once(made, [&] { store = std::make_unique<Store>(context.data_dir); });
    return *store;
  }
};

}  // namespace

void register_preferences_commands(app::Router& router) {
  // Each handler copies this lambda, and with it the shared_ptr, so they all reach the same holder
  // and therefore the same Store and mutex.
  auto shared_store = [holder = std::make_shared<StoreHolder>()](const CommandContext& context) -> Store* {
    return &holder->of(context);
  };

  router.add("get_preferences", {{},
                                 [shared_store](const CommandContext& context, const app::Arguments&,
                                                Responder responder) { answer(responder, shared_store(context)->get()); }});

  router.add("set_default_model",
             {{{"model", ArgType::String}},
              [shared_store](const CommandContext& context, const app::Arguments& args, Responder responder) {
                // The name is checked before update, so a rejected name leaves the file as it was.
                const std::string& model = args.string("model");
                if (auto checked = check_model_name(model); !checked) {
                  responder.fail(checked.message());
                  return;
                }
                // The change lambda captures model by reference, which holds because update calls
                // it before returning.
                answer(responder, shared_store(context)->update([&](Preferences& p) { p.default_model = model; }));
              }});

  router.add("set_auto_memories",
             {{{"enabled", ArgType::Boolean}},
              [shared_store](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const bool enabled = args.boolean("enabled");
                answer(responder, shared_store(context)->update([&](Preferences& p) { p.auto_memories = enabled; }));
              }});

  router.add("set_appearance",
             {{{"appearance", ArgType::String}},
              [shared_store](const CommandContext& context, const app::Arguments& args, Responder responder) {
                // Only the exact names "system", "light" and "dark" parse; anything else is
                // refused before the store is touched.
                auto appearance = parse_appearance(args.string("appearance"));
                if (!appearance) {
                  responder.fail(appearance.message());
                  return;
                }
                answer(responder,
                       shared_store(context)->update([&](Preferences& p) { p.appearance = appearance.value(); }));
              }});

  // Stored here, with the other preferences, so that its writes and theirs
  // go through the one store of the file.
  router.add("set_custom_instructions",
             {{{"answerStyle", ArgType::String}, {"aboutUser", ArgType::String}},
              [shared_store](const CommandContext& context, const app::Arguments& args, Responder responder) {
                // Both texts are checked together, and the checked result, not the raw arguments,
                // is what gets stored.
                auto texts = instructions::checked(args.string("answerStyle"), args.string("aboutUser"));
                if (!texts) {
                  responder.fail(texts.message());
                  return;
                }
                answer(responder, shared_store(context)->update([&](Preferences& p) { p.instructions = texts.value(); }));
              }});
}

}  // namespace quillo::preferences
