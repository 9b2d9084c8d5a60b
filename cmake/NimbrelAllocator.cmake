# The process allocator of the programs that run the engine.
#
# A torrent of tens of thousands of small files makes and frees a few hundred small
# records per file on the loop thread, while its blocks are freed on the writer's
# thread. glibc's allocator keeps only a handful of freed chunks per size for a
# thread and sorts and merges the rest on later requests; at 50,000 files that took
# a third of the loop thread's time. tcmalloc (gperftools) serves the same pattern
# from per-thread caches sized by use: the 50,000-file download takes about 30 %
# less time with it, at a few MiB more peak memory.
#
# nimbrel_use_allocator(<target>): links tcmalloc into the program. Sanitizer and
# fuzzing builds keep the system allocator (the sanitizers bring their own), and
# -DNIMBREL_TCMALLOC=OFF builds without it.
option(NIMBREL_TCMALLOC "Link the programs with tcmalloc (gperftools)" ON)
set(NIMBREL_ALLOCATOR_LIBRARY "")
if(NIMBREL_TCMALLOC AND NOT NIMBREL_SANITIZE AND NOT NIMBREL_BUILD_FUZZ)
  find_library(NIMBREL_TCMALLOC_LIBRARY NAMES tcmalloc_minimal REQUIRED)
  set(NIMBREL_ALLOCATOR_LIBRARY ${NIMBREL_TCMALLOC_LIBRARY})
endif()

function(nimbrel_use_allocator target)
  if(NIMBREL_ALLOCATOR_LIBRARY)
    # Nothing calls into the library by name: kept as needed whatever the linker's
    # default, so that its malloc comes before the C library's.
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${NIMBREL_ALLOCATOR_LIBRARY}
                                            "-Wl,--pop-state")
    target_compile_definitions(${target} PRIVATE NIMBREL_WITH_TCMALLOC=1)
  endif()
endfunction()
