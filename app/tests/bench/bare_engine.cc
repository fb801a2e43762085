// The web engine alone, as the window's benchmarks' bare side: a GTK window
// with one web view showing a one-line page ("blank": an empty one), made
// in the program's own environment and painting choice, and nothing else.
// Once the page's first frame is painted it writes one line,
//   painted <ms since the epoch>
// and then stays idle until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/shell.h"

namespace {

// The page's own clock at its second frame: the first has been painted.
constexpr const char* painted_script = R"(
  return await new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.timeOrigin + performance.now()))));)";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view, painted_script, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::fprintf(stderr, "the page did not answer: %s\n", error ? error->message : "");
          if (error) g_error_free(error);
          return;
        }
        std::printf("painted %.1f\n", jsc_value_to_double(value));
        std::fflush(stdout);
        g_object_unref(value);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool blank = argc > 1 && std::strcmp(argv[1], "blank") == 0;
  pelgo::paint_on_the_processor_without_a_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  WebKitSettings* settings = webkit_settings_new();
  pelgo::choose_painting(settings);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), blank ? "" : "<!doctype html><p>One line of text.</p>", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 680);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
