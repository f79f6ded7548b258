/* Baseline for start-up measurements: a bare GTK 4 + WebKitGTK 6.0 window
 * showing a static page, controllable by WebKitWebDriver with --automation,
 * and nothing else. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit/webkit.h>

/* The one web view, set in on_activate and handed back by on_create_web_view, so both callbacks
   refer to the same page. */
static WebKitWebView *view;

/* Every create-web-view request from an automation session gets the window's existing view, so
   WebKitWebDriver drives the page already shown instead of opening another. */
static WebKitWebView *on_create_web_view(WebKitAutomationSession *session, gpointer data) { return view; }

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static void on_activate(GtkApplication *app, gpointer automation) {
  WebKitWebContext *context = webkit_web_context_get_default();
  /* The flag arrives through GINT_TO_POINTER from main and is nonzero only when argv[1] was
     exactly "--automation". */
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }
  GtkWindow *window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_default_size(window, 1200, 800);
  /* The view is built with g_object_new so that its web context and automation flag are given at
     construction. */
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, NULL));
  gtk_window_set_child(window, GTK_WIDGET(view));
  gtk_window_present(window);
  webkit_web_view_load_html(view, "<!doctype html><title>bare</title><p>A static page.</p>", "about:blank");
}

int main(int argc, char **argv) {
  gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
  GtkApplication *app = gtk_application_new("org.example.BareWindow", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), GINT_TO_POINTER(automation));
  /* GApplication gets no arguments, since --automation was already read in main. */
  int status = g_application_run(G_APPLICATION(app), 0, NULL);
  g_object_unref(app);
  return status;
}
