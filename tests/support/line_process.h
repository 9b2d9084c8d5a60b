#pragma once
// A child process the test talks to in lines: its standard input and output are
// pipes, its standard error is the test's. Used for helpers written in Python
// (run them with /usr/bin/python3, which has the libtorrent module).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbrel::test {

class LineProcess {
 public:
  // Starts argv[0] (a path) with the arguments and this process's environment,
  // with the "NAME=value" entries of environment added (or replacing those of the
  // same name); running() tells whether it started.
  explicit LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
  // Closes its input, gives it a moment to end, then kills it.
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool running() const { return pid > 0; }
  // The descriptor its output arrives on, for poll(2); -1 when not running.
  int outputFd() const { return output; }

  // Writes text and a newline to its input. False when it cannot be written.
  bool writeLine(const std::string& text);
  // The next whole line of its output (without the newline), if one arrives
  // within timeout; false on time-out or end of output.
  bool readLine(std::string* line, std::chrono::milliseconds timeout);
  // A whole line already received or readable now without waiting.
  bool pollLine(std::string* line) { return readLine(line, std::chrono::milliseconds(0)); }

 private:
  bool takeLine(std::string* line);

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string pending;
  bool ended = false;
};

}  // namespace nimbrel::test
