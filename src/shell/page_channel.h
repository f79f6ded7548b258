// Carries the core's answers and events to the page, in order, on the UI
// thread.
//
// `post` may be called from any thread. Messages are queued and drained by
// one idle callback on the GTK main context, each handed to the page's
// receiver as a string argument of a fixed function: the text is data and is
// never spliced into script source.
//
// Every document the view shows is a new page with ids that start again at
// 1, so each message carries the page it is meant for: when a page is
// replaced (a reload, a crashed web process) whatever was meant for the old
// one is dropped instead of settling the new page's invocations.
#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillo::shell {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  using PageNumber = std::uint64_t;

  static std::shared_ptr<PageChannel> make() { return std::shared_ptr<PageChannel>(new PageChannel()); }

  // The view to deliver to; called on the UI thread. Until set, messages wait.
  void attach(WebKitWebView* view);

  // The page the view shows now. Messages from the page are answered with
  // this number.
  PageNumber current_page() const;

  // The view shows a new page (or none, while a dead web process is
  // replaced): messages meant for earlier pages are dropped from here on.
  void begin_page();

  // For `page` only; dropped if another page has replaced it by then.
  void post(PageNumber page, std::string message);

 private:
  PageChannel() = default;
  static gboolean drain(gpointer data);
  void schedule_drain_locked(std::unique_lock<std::mutex>& lock);
  void deliver_all();

  mutable std::mutex mutex_;
  std::deque<std::pair<PageNumber, std::string>> queue_;
  PageNumber page_ = 1;
  bool drain_scheduled_ = false;
  gint64 last_delivery_us_ = 0;  // monotonic time of the last hand-over
  WebKitWebView* view_ = nullptr;  // not owned; the window keeps it alive
};

}  // namespace quillo::shell
