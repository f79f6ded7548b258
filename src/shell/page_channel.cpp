#include "shell/page_channel.h"

namespace quillo::shell {

namespace {
constexpr const char* kReceiveBody = "window.__quilloReceive(message);";

struct DrainRequest {
  std::weak_ptr<PageChannel> channel;
};
}  // namespace

void PageChannel::attach(WebKitWebView* view) {
  {
    std::lock_guard lock(mutex_);
    view_ = view;
    if (queue_.empty() || drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain, new DrainRequest{weak_from_this()},
                  [](gpointer data) { delete static_cast<DrainRequest*>(data); });
}

void PageChannel::post(std::string message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  // g_idle_add is safe from any thread and wakes the main context.
  g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain, new DrainRequest{weak_from_this()},
                  [](gpointer data) { delete static_cast<DrainRequest*>(data); });
}

gboolean PageChannel::drain(gpointer data) {
  if (auto channel = static_cast<DrainRequest*>(data)->channel.lock()) channel->deliver_all();
  return G_SOURCE_REMOVE;
}

void PageChannel::deliver_all() {
  std::deque<std::string> batch;
  WebKitWebView* view;
  {
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
    view = view_;
    if (!view) return;  // attach() schedules the drain again
    batch.swap(queue_);
  }
  for (auto& message : batch) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(view, kReceiveBody, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quillo::shell
