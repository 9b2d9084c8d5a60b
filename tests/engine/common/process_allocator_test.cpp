// The programs that run the engine get their malloc from jemalloc (see
// cmake/NimbrelAllocator.cmake); sanitizer builds keep their own. Nothing calls into
// the library by name, so a linker that drops unused libraries, or one placed after
// the C library, would lose it without a word: this test program is linked the
// same way as the engine's programs and looks where malloc comes from.

#include <dlfcn.h>
#include <gtest/gtest.h>
#ifdef NIMBREL_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include <cstdlib>
#include <string>

namespace {

std::string libraryOf(void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(ProcessAllocatorTest, MallocComesFromTheLibraryTheBuildChose) {
  // Looked up at run time, as every library of the process finds it.
  void* found = dlsym(RTLD_DEFAULT, "malloc");
  ASSERT_NE(found, nullptr);
  std::string library = libraryOf(found);
#ifdef NIMBREL_WITH_JEMALLOC
  EXPECT_NE(library.find("libjemalloc"), std::string::npos) << "malloc comes from " << library;
  // What it hands out is what free takes back, also through the C library's names.
  void* block = malloc(3000);
  ASSERT_NE(block, nullptr);
  block = realloc(block, 70000);
  ASSERT_NE(block, nullptr);
  free(block);
  // The program's own settings were read: one arena, caches of blocks up to 4 KiB.
  unsigned arenas = 0;
  size_t size = sizeof arenas;
  ASSERT_EQ(mallctl("opt.narenas", &arenas, &size, nullptr, 0), 0);
  EXPECT_EQ(arenas, 1u);
  size_t cached = 0;
  size = sizeof cached;
  ASSERT_EQ(mallctl("opt.tcache_max", &cached, &size, nullptr, 0), 0);
  EXPECT_EQ(cached, 4096u);
#else
  EXPECT_EQ(library.find("libjemalloc"), std::string::npos) << "malloc comes from " << library;
#endif
}

}  // namespace
