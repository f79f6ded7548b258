#include "shell/page_channel.h"

namespace quillo::shell {

namespace {
constexpr const char* kReceiveBody = "window.__quilloReceive(message);";

struct DrainRequest {
  std::weak_ptr<PageChannel> channel;
};
}  // namespace

void PageChannel::attach(WebKitWebView* view) {
  std::unique_lock lock(mutex_);
  view_ = view;
  schedule_drain_locked(lock);
}

PageChannel::PageNumber PageChannel::current_page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void PageChannel::begin_page() {
  std::lock_guard lock(mutex_);
  ++page_;
  std::erase_if(queue_, [this](const auto& entry) { return entry.first != page_; });
}

void PageChannel::post(PageNumber page, std::string message) {
  std::unique_lock lock(mutex_);
  if (page != page_) return;
  queue_.emplace_back(page, std::move(message));
  schedule_drain_locked(lock);
}

void PageChannel::schedule_drain_locked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty() || drain_scheduled_) return;
  drain_scheduled_ = true;
  lock.unlock();
  // g_idle_add is safe from any thread and wakes the main context.
  g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain, new DrainRequest{weak_from_this()},
                  [](gpointer data) { delete static_cast<DrainRequest*>(data); });
}

gboolean PageChannel::drain(gpointer data) {
  if (auto channel = static_cast<DrainRequest*>(data)->channel.lock()) channel->deliver_all();
  return G_SOURCE_REMOVE;
}

void PageChannel::deliver_all() {
  std::deque<std::pair<PageNumber, std::string>> batch;
  WebKitWebView* view;
  PageNumber page;
  {
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
    view = view_;
    if (!view) return;  // attach() schedules the drain again
    batch.swap(queue_);
    page = page_;
  }
  // Runs on the UI thread, like begin_page(): the page cannot change while
  // this batch is handed over.
  for (auto& [meant_for, message] : batch) {
    if (meant_for != page) continue;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(view, kReceiveBody, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quillo::shell
