#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "viewer.h"

// The stderr lines that name the texture file.
std::vector<std::string> TextureReports(const std::string& err);

// The items, each followed by "; ": a list for a failure message.
std::string Joined(const std::vector<std::string>& items);

// Makes this test program the reaper of orphans below it, so that a
// process the viewer leaves behind shows up as a child of ours.
void AdoptOrphans();
// Processes left below this program, other than the X server and its
// session bus, once the viewer has gone: waits up to seconds for them to
// end and reaps them. Each as "PID NAME".
std::vector<std::string> StrayProcesses(double seconds);
// The child processes of pid, as "PID NAME".
std::vector<std::string> ChildrenOf(pid_t pid);

// Whether a new X client can grab the keyboard and the pointer now.
bool CanGrabInput(std::string* why);
