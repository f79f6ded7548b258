/* Prints the text on the X display's clipboard, as any other program would
 * paste it: the end-to-end tests read back what Quillo copied. Exit status 0
 * with the text on standard output; 2 when there is no text after 10 s. */
#include <gtk/gtk.h>
#include <stdio.h>

static GMainLoop *loop;
static int status = 2;
static int attempts_left = 100; /* every 100 ms: the clipboard's formats arrive shortly after start */

static gboolean try_read(gpointer data);

static void on_text(GObject *source, GAsyncResult *result, gpointer data) {
  GError *error = NULL;
  char *text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, &error);
  if (text) {
    fputs(text, stdout);
    g_free(text);
    status = 0;
    g_main_loop_quit(loop);
    return;
  }
  if (--attempts_left <= 0) {
    fprintf(stderr, "no text on the clipboard: %s\n", error ? error->message : "nothing");
    g_clear_error(&error);
    g_main_loop_quit(loop);
    return;
  }
  g_clear_error(&error);
  g_timeout_add(100, try_read, data);
}

static gboolean try_read(gpointer data) {
  gdk_clipboard_read_text_async(GDK_CLIPBOARD(data), NULL, on_text, data);
  return G_SOURCE_REMOVE;
}

int main(void) {
  if (!gtk_init_check()) {
    fprintf(stderr, "no display\n");
    return 3;
  }
  GdkClipboard *clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  loop = g_main_loop_new(NULL, FALSE);
  try_read(clipboard);
  g_main_loop_run(loop);
  return status;
}
