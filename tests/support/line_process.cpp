/*
 * Starts a child with pipes on its standard input and output and exchanges whole lines with it. If
 * the pipes or the fork fail, the descriptors stay at -1 and reads and writes return false. Output
 * is collected in one buffer from which lines are cut, so bytes after a newline wait for the next
 * call.
 */
#include "tests/support/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace nimbrel::test {

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a stray copy of
  // the write end would stop the child from seeing end of input. The dup2 copies made below do not
  // inherit the flag.
  if (argv.empty() || pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The environment is put together before the fork: the child only execs.
  std::vector<char*> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string name(*entry, strcspn(*entry, "="));
    bool replaced = false;
    // The "=" is part of the comparison, so an added "PATHS=x" does not replace "PATH".
    for (const std::string& added : environment) replaced = replaced || added.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) variables.push_back(*entry);
  }
  for (const std::string& added : environment) variables.push_back(const_cast<char*>(added.c_str()));
  variables.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execve(args[0], args.data(), variables.data());
    _exit(127);
  }
  close(toChild[0]);
  // While the parent held this write end, reading would never report end of output.
  close(fromChild[1]);
  if (child < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return;
  }
  pid = child;
  input = toChild[1];
  output = fromChild[0];
  fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
}

LineProcess::~LineProcess() {
  if (input >= 0) close(input);
  if (pid > 0) {
    // 100 rounds of 20 ms give the child about two seconds to end by itself.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (output >= 0) close(output);
}

bool LineProcess::writeLine(const std::string& text) {
  if (input < 0) return false;
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(input, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LineProcess::takeLine(std::string* line) {
  size_t end = pending.find('\n');
  if (end == std::string::npos) return false;
  *line = pending.substr(0, end);
  pending.erase(0, end + 1);
  return true;
}

bool LineProcess::readLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines come first and the deadline is checked only after a read, so a timeout of 0
    // still returns what is already there, as pollLine needs.
    if (takeLine(line)) return true;
    if (output < 0 || ended) return false;
    char buffer[4096];
    ssize_t n = read(output, buffer, sizeof buffer);
    if (n > 0) {
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      // An unfinished last line, without its newline, is not returned.
      ended = true;
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{output, POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace nimbrel::test
