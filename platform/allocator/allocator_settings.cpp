// Settings of the process allocator (jemalloc; see cmake/NimbrelAllocator.cmake),
// compiled into every program linked with it and read by the allocator when it
// starts. MALLOC_CONF in the environment still adds to them.
//
// One arena for all threads, and per-thread caches of blocks up to 4 KiB holding at
// most 16 of a size: the engine's churn (small records per file on the loop thread)
// is served as fast as with the defaults, and a short run starts without setting up
// an arena and large caches for each of its threads (over a hundred fewer page faults
// for a 1 MiB download, a few ms on a virtual machine).
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "narenas:1,tcache_max:4096,tcache_nslots_small_max:16,tcache_nslots_large:4";
}
