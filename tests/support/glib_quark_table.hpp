#pragma once

namespace quorvin::testing {

// GLib keeps its quarks' strings in a table that grows by 2048 entries and, so that lookups need
// no lock, never frees the table it outgrows (gquark.c says so). A process past 2048 quarks
// (GTK's file chooser alone takes one there) thus drops the first table, which LeakSanitizer
// reports with a stack of g_malloc only: Debian's GLib has neither frame pointers nor symbols
// for the frames above it, so no suppression can name it. In an AddressSanitizer build this
// marks that one table, recognised by its contents, as kept for the life of the process; it
// does nothing once the table has been outgrown, nor in other builds.
void keep_glib_quark_table();

}  // namespace quorvin::testing
