#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "temp_dir.h"

// The viewer runs on the SDL 1.2 this test program runs on (its cell's).
struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> prefix;  // before the viewer on its command line
  std::vector<int> closeFds;        // streams it starts without
  // What shows that the viewer is up: this text on stdout, or, when empty
  // (stdout closed), the tube on the screen.
  std::string ready = "QImage loaded";
};

// Starts twistview in dir and waits (generously) until it is ready; retries
// a start that failed only because this machine's X connection flaked.
// Null if it never got ready; why in *why.
std::unique_ptr<ChildProcess> StartViewer(const TempDir& dir, const RunOptions& options, std::string* why);

// The stderr lines that name the texture file.
std::vector<std::string> TextureReports(const std::string& err);

// Makes this test program the reaper of orphans below it, so that a
// process the viewer leaves behind shows up as a child of ours.
void AdoptOrphans();
// Processes left below this program, other than the X server and its
// session bus, once the
// viewer has gone: waits up to seconds for them to end and reaps them.
// Each as "PID NAME".
std::vector<std::string> StrayProcesses(double seconds);
// The child processes of pid, as "PID NAME".
std::vector<std::string> ChildrenOf(pid_t pid);

// Whether a new X client can grab the keyboard and the pointer now.
bool CanGrabInput(std::string* why);
