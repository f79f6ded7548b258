// Carries the core's answers and events to the page, in order, on the UI
// thread.
//
// `post` may be called from any thread. Messages are queued and drained by
// one idle callback on the GTK main context, each handed to the page's
// receiver as a string argument of a fixed function: the text is data and is
// never spliced into script source.
#pragma once

#include <webkit/webkit.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace quillo::shell {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  static std::shared_ptr<PageChannel> make() { return std::shared_ptr<PageChannel>(new PageChannel()); }

  // The view to deliver to; called on the UI thread. Until set, messages wait.
  void attach(WebKitWebView* view);

  void post(std::string message);

 private:
  PageChannel() = default;
  static gboolean drain(gpointer data);
  void deliver_all();

  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool drain_scheduled_ = false;
  WebKitWebView* view_ = nullptr;  // not owned; the window keeps it alive
};

}  // namespace quillo::shell
