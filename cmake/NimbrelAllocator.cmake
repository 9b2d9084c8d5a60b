# The process allocator of the programs that run the engine.
#
# A torrent of tens of thousands of small files makes and frees a few hundred small
# records per file on the loop thread, while its blocks are freed on the writer's
# thread. glibc's allocator keeps only a handful of freed chunks per size for a
# thread and sorts and merges the rest on later requests; at 50,000 files that took
# a third of the loop thread's time. jemalloc serves the same pattern from
# per-thread caches and size-class slabs: the 50,000-file download takes about a
# quarter less time with it, at a few MiB more peak memory. Its settings
# (platform/allocator/allocator_settings.cpp) keep a program's start about as cheap
# as with glibc (tcmalloc, as fast here, zeroes its page map at the start: about
# 15 ms more for every run of a short download).
#
# nimbrel_use_allocator(<target>): links jemalloc into the program. Sanitizer and
# fuzzing builds keep the system allocator (the sanitizers bring their own), and
# -DNIMBREL_JEMALLOC=OFF builds without it.
option(NIMBREL_JEMALLOC "Link the programs with jemalloc" ON)
set(NIMBREL_ALLOCATOR_LIBRARY "")
if(NIMBREL_JEMALLOC AND NOT NIMBREL_SANITIZE AND NOT NIMBREL_BUILD_FUZZ)
  find_library(NIMBREL_JEMALLOC_LIBRARY NAMES jemalloc REQUIRED)
  set(NIMBREL_ALLOCATOR_LIBRARY ${NIMBREL_JEMALLOC_LIBRARY})
  # Built once, linked into every program that takes the allocator.
  add_library(nimbrel_allocator_settings OBJECT ${CMAKE_SOURCE_DIR}/platform/allocator/allocator_settings.cpp)
endif()

function(nimbrel_use_allocator target)
  if(NIMBREL_ALLOCATOR_LIBRARY)
    # Nothing calls into the library by name: kept as needed whatever the linker's
    # default, so that its malloc comes before the C library's.
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${NIMBREL_ALLOCATOR_LIBRARY}
                                            "-Wl,--pop-state" nimbrel_allocator_settings)
    target_compile_definitions(${target} PRIVATE NIMBREL_WITH_JEMALLOC=1)
  endif()
endfunction()
