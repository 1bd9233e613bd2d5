#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Clears the environment but for what every child of a test run needs.
// Called in a child between fork and exec: no allocation.
void KeepOnlyTheRunsOwnEnvironment() {
  static const char* const kKept[] = {"LD_LIBRARY_PATH", "LD_PRELOAD",    "ASAN_OPTIONS",
                                      "LSAN_OPTIONS",    "UBSAN_OPTIONS", "DBUS_SESSION_BUS_ADDRESS"};
  static char* kept[sizeof kKept / sizeof kKept[0] + 1];
  size_t n = 0;
  for (const char* name : kKept)
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, name, strlen(name)) == 0 && (*e)[strlen(name)] == '=') kept[n++] = *e;
  kept[n] = nullptr;
  environ = kept;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : options.closeFds) close(fd);
    if (options.clearEnv) KeepOnlyTheRunsOwnEnvironment();
    for (const auto& kv : options.setEnv) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    for (;;) {
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) break;
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
}

void ChildProcess::Reap(bool block) {
  if (status_ >= 0) return;
  int ws = 0;
  rusage usage{};
  const pid_t r = wait4(pid_, &ws, block ? 0 : WNOHANG, &usage);
  if (r != pid_) return;
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  peakKb_ = usage.ru_maxrss;
}

bool ChildProcess::Running() {
  Reap(false);
  return status_ < 0;
}

bool ChildProcess::WaitForOutput(const std::string& needle, double seconds) {
  const double end = Now() + seconds;
  for (;;) {
    Pump(20);
    if (out_.find(needle) != std::string::npos) return true;
    if (!Running()) {
      Pump(0);
      return out_.find(needle) != std::string::npos;
    }
    if (Now() > end) return false;
  }
}

bool ChildProcess::WaitExit(double seconds) {
  const double end = Now() + seconds;
  while (Running()) {
    Pump(20);
    if (Now() > end) return false;
  }
  // Drain what the child wrote before it ended.
  for (int i = 0; i < 50; ++i) {
    const size_t before = out_.size() + err_.size();
    Pump(10);
    if (out_.size() + err_.size() == before) break;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  if (Running()) kill(pid_, sig);
}

int RunCommand(const std::vector<std::string>& argv, double seconds, std::string* out, std::string* err) {
  ChildProcess child(ProcessOptions{argv, "", {}, {}, {}});
  if (!child.WaitExit(seconds)) {
    child.Signal(SIGKILL);
    child.WaitExit(5);
  }
  if (out != nullptr) *out = child.out();
  if (err != nullptr) *err = child.err();
  return child.status();
}
