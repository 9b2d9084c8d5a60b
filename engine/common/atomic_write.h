#pragma once
// Small files that must survive a crash whole or not at all (fetched .torrent
// files): written to a temporary file in the target's folder, flushed to disk and
// renamed over the target.
#include <cstddef>
#include <string>

namespace nimbrel {

// Replaces the file at path (UTF-8) with size bytes of data. The temporary file
// is "<path>.tmp-XXXXXX" in the same folder; it is removed again when anything
// fails. Returns 0; -1 when the folder is missing or not writable, the disk is
// full, or path names a folder (errno tells why).
[[nodiscard]] int write_file_atomically(const std::string& path, const void* data, size_t size);

}  // namespace nimbrel
