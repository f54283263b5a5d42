#pragma once
// The store's files as SQLite's default file layer opens them, with two looks of the writer's
// watch (store_file.hpp) added where only that layer can make them: right before any connection
// of the process copies the log into a watched file (the writer's own copies, the copier's,
// another connection's), and at every write into a watched file that the watch found changed or
// cut short, which is refused. So a copy that would cover a shortening, or fold the log into
// content another program wrote, is seen before it writes. And a log started over by this
// process's writer is told to the watch, whose marks of copies it moves.

namespace quorvel::db::detail {

// Puts the layer in front of the system's default one, as the default; once, before the first
// connection opens.
void install_watch_vfs();

}  // namespace quorvel::db::detail
