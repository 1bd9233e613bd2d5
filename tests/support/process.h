#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ProcessOptions {
  std::vector<std::string> argv;
  std::string workdir;                                      // empty: this process's
  std::vector<std::pair<std::string, std::string>> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;                        // removed
  std::vector<int> closeFds;                                // closed before exec: streams it starts without
  // Starts from an empty environment, as env -i does, but for what the
  // test run itself needs in every child (library path, preloads,
  // sanitizer options, the session bus); setEnv then applies.
  bool clearEnv = false;
};

// A child process with its stdout and stderr captured through pipes and its
// stdin on /dev/null. Killed (SIGKILL) if still running at destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until stdout holds needle, the child ends, or time runs out.
  bool WaitForOutput(const std::string& needle, double seconds);
  // Reads output until the child ends; false if it is still running after seconds.
  bool WaitExit(double seconds);
  bool Running();
  // Shell-style status: the exit code, or 128 + signal number; -1 while running.
  int status() const { return status_; }
  // Peak resident memory, kB, of the child and of every descendant reaped
  // below it (wait4's figure); -1 until it has been reaped.
  long peakKb() const { return peakKb_; }
  void Signal(int sig);
  // Takes in whatever output is waiting, without blocking for long.
  void Pump(int timeoutMs = 0);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  long peakKb_ = -1;
  std::string out_, err_;
};

// Runs a command to its end (at most seconds) and returns its status; its
// output is left in out and err when given.
int RunCommand(const std::vector<std::string>& argv, double seconds, std::string* out = nullptr,
               std::string* err = nullptr);
