#pragma once
// A virtual X display for tests that need real windows: Xvfb on a display number
// it picks itself (free even when tests run in parallel), with the openbox window
// manager, both stopped when the object goes away. Tools are run against it with
// DISPLAY set; screenshots are the X server's XWD dumps (tests/support/qt/xwd_image.h
// turns them into images).
#include <string>

#include "tests/support/test_support.h"

namespace nimbrel::test {

class XvfbDisplay {
 public:
  // width x height x 24-bit colour.
  XvfbDisplay(int width = 1024, int height = 768);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Xvfb and openbox run.
  bool started() const { return serverPid > 0 && windowManagerPid > 0; }
  // ":N".
  const std::string& name() const { return display; }
  // Runs a shell command with DISPLAY set to this display; its standard output.
  // exitCode (may be null) gets the command's exit status.
  std::string run(const std::string& command, int* exitCode = nullptr) const;
  // The whole screen as an XWD dump; empty when it could not be taken.
  std::string screenshot() const;

 private:
  TempDir folder;
  std::string display;
  int serverPid = -1;
  int windowManagerPid = -1;
};

}  // namespace nimbrel::test
