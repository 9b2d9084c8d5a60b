#pragma once
// Ovex sources named by the resource service.
namespace nimbrel {

struct DownloadResource;
struct ResourceReplySource;

// A new source (the caller owns it) for an Ovex entry of a resource reply: its
// connection queries the Ovex servers for the peers of the entry's file. Null when
// the Ovex client does not run (the source could never connect) or the entry's
// file id is not 16 bytes. Loop thread.
DownloadResource* make_ovex_service_source(const ResourceReplySource& entry);

}  // namespace nimbrel
