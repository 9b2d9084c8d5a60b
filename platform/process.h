#pragma once

namespace nimbrel {

// Process-wide start-up of the socket layer: on this platform it only ignores
// SIGPIPE, so a write to a closed peer returns EPIPE instead of ending the process.
// Safe to call more than once and from any thread.
void platform_socket_startup();

// Process-wide start-up of file writing: a write past the file-size limit
// (ulimit -f) then fails with EFBIG instead of ending the process. Safe to call
// more than once and from any thread.
void platform_file_startup();

// Raises the process's soft limit on open files to its hard limit (many peer and
// player connections would otherwise run into the usual 1024). Returns the soft
// limit in force afterwards, or -1 when it cannot be read. Any thread.
long platform_raise_open_file_limit();

}  // namespace nimbrel
