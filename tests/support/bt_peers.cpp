#include "tests/support/bt_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/test_support.h"

namespace nimbrel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return;
  // Built before the fork: the child of a threaded process only calls exec.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    return;
  }
  pid = child;
  reader = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });
}

ChildProcess::~ChildProcess() {
  terminate();
  if (reader.joinable()) reader.join();
}

void ChildProcess::readOutput(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    partial.append(buffer, static_cast<size_t>(got));
    size_t newline;
    while ((newline = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(partial.substr(0, newline));
      partial.erase(0, newline + 1);
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex);
  if (!partial.empty()) lines.push_back(partial);
  outputEnded = true;
}

std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::string found;
  waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : lines)
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        return outputEnded;
      },
      timeout);
  return found;
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid <= 0) return exitStatus;
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) return -1;
  pid = -1;
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitStatus;
}

void ChildProcess::terminate() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitForExit(std::chrono::seconds(5)) == -1 && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

namespace {

std::vector<std::string> libtorrentArguments(const LibtorrentPeer::Options& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",  sourceDir() + "/tests/support/bt_peer.py",
                                   "--torrent",         options.torrent,
                                   "--save",            options.save,
                                   "--listen",          options.host + ":0",
                                   "--time",            std::to_string(options.seconds)};
  if (options.seed) argv.push_back("--seed");
  if (options.exitWhenDone) argv.push_back("--exit-when-done");
  if (options.uploadLimit > 0) {
    argv.push_back("--upload-limit");
    argv.push_back(std::to_string(options.uploadLimit));
  }
  for (const std::string& target : options.connect) {
    argv.push_back("--connect");
    argv.push_back(target);
  }
  return argv;
}

}  // namespace

LibtorrentPeer::LibtorrentPeer(const Options& options) : options(options), child(libtorrentArguments(options)) {}

bool LibtorrentPeer::waitReady(std::chrono::milliseconds timeout) {
  std::string line = child.waitForLine("listening ", timeout);
  if (line.empty()) return false;
  std::istringstream fields(line.substr(10));
  std::string host;
  fields >> host >> listenPort;
  return listenPort > 0 && !child.waitForLine("ready", timeout).empty();
}

Aria2Seeder::Aria2Seeder(const std::string& torrent, const std::string& folder, const std::string& host, int port)
    : host(host),
      listenPort(port),
      child({"/usr/bin/aria2c", "--dir=" + folder, "--interface=" + host, "--listen-port=" + std::to_string(port),
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
             "--disable-ipv6=true", "--check-integrity=true", "--seed-ratio=0.0", "--bt-require-crypto=false",
             "--bt-min-crypto-level=plain", "--bt-tracker-connect-timeout=1", "--console-log-level=warn",
             "--summary-interval=0", "--bt-stop-timeout=0", "--file-allocation=none", torrent}) {}

bool Aria2Seeder::waitReady(std::chrono::milliseconds timeout) {
  return waitFor([&] { return acceptsConnections(host, listenPort); }, timeout);
}

bool makeTorrent(const std::string& target, const std::string& out, int pieceLengthLog2) {
  ChildProcess mktorrent({"/usr/bin/mktorrent", "-l", std::to_string(pieceLengthLog2), "-o", out, target});
  return mktorrent.waitForExit(std::chrono::seconds(120)) == 0 && access(out.c_str(), R_OK) == 0;
}

int freePortOn(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace nimbrel::test
