#pragma once

namespace nimbrel {

// Process-wide start-up of the socket layer: on this platform it only ignores
// SIGPIPE, so a write to a closed peer returns EPIPE instead of ending the process.
// Safe to call more than once and from any thread.
void platform_socket_startup();

}  // namespace nimbrel
