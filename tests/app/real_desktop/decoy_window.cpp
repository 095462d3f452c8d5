// A window of another program that takes the focus when it starts and keeps running until it is
// ended: what the user was working in when the shell is asked to come forward.

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Decoy");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
