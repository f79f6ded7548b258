#include "shell/page_channel.h"

namespace quillo::shell {

namespace {
// Everything queued is handed over in one call: each call is a message to the
// web process and a script run there, and a streamed reply sends thousands of
// small events.
// The messages are JSON texts the core wrote; joined with commas inside
// brackets they are one JSON array, read by the page's receiver.
constexpr const char* kReceiveBody = "window.__quilloReceive(messages);";
// After a hand-over, the next one waits this long so that events arriving in
// a burst travel together; a lone answer still leaves at once.
constexpr gint64 kCoalesceUs = 4000;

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
  const gint64 wait_us = last_delivery_us_ + kCoalesceUs - g_get_monotonic_time();
  lock.unlock();
  // Both are safe from any thread and wake the main context.
  auto* request = new DrainRequest{weak_from_this()};
  auto release = [](gpointer data) { delete static_cast<DrainRequest*>(data); };
  if (wait_us > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000), &PageChannel::drain, request,
                       release);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain, request, release);
  }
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
    last_delivery_us_ = g_get_monotonic_time();
    page = page_;
  }
  // Runs on the UI thread, like begin_page(): the page cannot change while
  // this batch is handed over.
  std::string messages = "[";
  for (auto& [meant_for, message] : batch) {
    if (meant_for != page) continue;
    if (messages.size() > 1) messages += ',';
    messages += message;
  }
  if (messages.size() == 1) return;
  messages += ']';
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "messages", g_variant_new_string(messages.c_str()));
  webkit_web_view_call_async_javascript_function(view, kReceiveBody, -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quillo::shell
