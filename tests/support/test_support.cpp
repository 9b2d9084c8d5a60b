/*
 * Backs the tests with temporary folders, loopback ports, generated files and child programs. The
 * two classes tie a system resource to an object's life: the constructor acquires it or aborts the
 * test process, the destructor gives it up. The other helpers keep no state between calls, and the
 * file readers and command runners report failure through an empty or default result instead of
 * throwing.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nimbrel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
  // null-terminated copy.
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) abort();
  folder = buffer.data();
}

TempDir::~TempDir() {
  if (getenv("NIMBREL_KEEP_TEST_FILES")) return;
  // With an error code, remove_all reports failure without throwing, which would end the process
  // in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

DeadLoopbackPort::DeadLoopbackPort() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR: a server that sets it still cannot bind beside this socket.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fprintf(stderr, "DeadLoopbackPort: %s\n", strerror(errno));
    abort();
  }
  // The address was bound with port 0, so the kernel picked a port; only getsockname tells which.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  number = ntohs(address.sin_port);
}

DeadLoopbackPort::~DeadLoopbackPort() {
  if (fd >= 0) close(fd);
}

std::string DeadLoopbackPort::address() const { return "127.0.0.1:" + std::to_string(number); }

// Free once the socket that found it is closed.
int freeLoopbackPort() { return DeadLoopbackPort().port(); }

std::string writeRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(8192);
  while (size > 0) {
    for (auto& word : block) word = generator();
    // A block holds 65536 bytes, so a size of 100000 is written as 65536 and then 34464. With the
    // same seed, a shorter file is a prefix of a longer one.
    uint64_t chunk = std::min<uint64_t>(size, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    size -= chunk;
  }
  return path;
}

std::set<std::string> folderEntries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

std::string readFile(const std::string& path) {
  // One read of the whole file: byte-wise iterators are slow under the sanitizers.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::streamoff size = in.tellg();
  if (size <= 0) return "";
  std::string content(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(content.data(), size);
  // Drops the zero padding if the read delivered fewer bytes than the size measured at opening.
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

std::string sha1OfFile(const std::string& path) {
  std::string command = "openssl dgst -sha1 -r '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  std::string digest;
  if (fgets(line, sizeof line, pipe)) {
    // With -r the digest comes first, then a space and the file name, so copying stops at the
    // space.
    for (char* c = line; *c && *c != ' '; ++c) digest += static_cast<char>(toupper(*c));
  }
  pclose(pipe);
  return digest;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // One last look, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string sourceDir() { return NIMBREL_SOURCE_DIR; }

std::string fetchProgram() {
  if (const char* given = getenv("NIMBREL_FETCH")) return given;
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator; its return value gives the length.
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/../bench/nimbrel-fetch";
}

FetchRun runFetch(const std::string& arguments) {
  FetchRun run;
  const std::string command = "'" + fetchProgram() + "' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) run.last = line;
  // This is the raw wait status: exit code 1 reads as 256 on Linux.
  run.status = pclose(pipe);
  return run;
}

}  // namespace nimbrel::test
