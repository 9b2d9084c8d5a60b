#include "tests/support/xvfb_display.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace nimbrel::test {
namespace {

void stopChild(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs argv with its output thrown away, DISPLAY set when display is not empty and
// HOME when home is not; keepOpen is a descriptor the child keeps. Everything the
// child needs is built before the fork: the test process has other threads.
int spawn(const std::vector<std::string>& argv, const std::string& display, int keepOpen = -1,
          const std::string& home = std::string()) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if ((!display.empty() && variable.rfind("DISPLAY=", 0) == 0) || (!home.empty() && variable.rfind("HOME=", 0) == 0))
      continue;
    environment.push_back(variable);
  }
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  if (!home.empty()) environment.push_back("HOME=" + home);
  std::vector<char*> args, env;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& variable : environment) env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int pid = fork();
  if (pid != 0) {
    close(null);
    return pid;
  }
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keepOpen) close(fd);
  execvpe(args[0], args.data(), env.data());
  _exit(127);
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) {
  int channel[2];
  if (pipe(channel) != 0) return;
  // Xvfb picks a free display number itself and writes it to the channel.
  serverPid = spawn({"Xvfb", "-displayfd", std::to_string(channel[1]), "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                    std::string(), channel[1]);
  close(channel[1]);
  std::string number;
  pollfd readable{channel[0], POLLIN, 0};
  while (serverPid > 0 && poll(&readable, 1, 20000) > 0) {
    char c;
    if (read(channel[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(channel[0]);
  if (number.empty()) {
    stopChild(serverPid);
    serverPid = -1;
    return;
  }
  display = ":" + number;
  // openbox reads its configuration from HOME; an empty one gives its defaults.
  windowManagerPid = spawn({"openbox"}, display, -1, folder.path());
  if (windowManagerPid < 0) return;
  // Managing once it has announced itself on the root window; each look runs a
  // program, so looks are spaced out.
  bool managing = false;
  for (int look = 0; look < 400 && !managing; ++look) {
    managing = run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
    if (!managing) usleep(50000);
  }
  if (!managing) {
    stopChild(windowManagerPid);
    windowManagerPid = -1;
  }
}

XvfbDisplay::~XvfbDisplay() {
  stopChild(windowManagerPid);
  stopChild(serverPid);
}

std::string XvfbDisplay::run(const std::string& command, int* exitCode) const {
  FILE* pipe = popen(("DISPLAY=" + display + " " + command).c_str(), "r");
  if (!pipe) {
    if (exitCode) *exitCode = -1;
    return std::string();
  }
  std::string output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string XvfbDisplay::screenshot() const {
  int code = -1;
  std::string dump = run("xwd -root -silent", &code);
  return code == 0 ? dump : std::string();
}

}  // namespace nimbrel::test
