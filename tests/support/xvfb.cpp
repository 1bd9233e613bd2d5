#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  for (int i = 0; i < 50; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0) {
      display_ = display;
      return;
    }
    usleep(100000);
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool XDo(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string err;
    if (RunCommand(argv, 10, out, &err) == 0) return true;
    // Failures other than the connection (a search that found nothing) are final.
    if (err.find("display") == std::string::npos && err.find("Display") == std::string::npos) return false;
    usleep(100000);
  }
  return false;
}

std::string ScreenRGB() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string rgb;
    if (RunCommand({"sh", "-c", "xwd -root -silent | convert xwd:- -depth 8 rgb:-"}, 20, &rgb) == 0 &&
        rgb.size() == 1024u * 768u * 3u)
      return rgb;
    usleep(100000);
  }
  return std::string();
}

bool SavePng(const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (RunCommand({"sh", "-c", "xwd -root -silent | convert xwd:- \"$0\"", path}, 20) == 0) return true;
    usleep(100000);
  }
  return false;
}
