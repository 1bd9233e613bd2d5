#pragma once

#include <string>

// Confines the calling process, a decode worker with one thread, for the
// rest of its life, through a seccomp filter (libseccomp), and where the
// kernel has it a Landlock ruleset that grants no file access: it opens no path
// (the file it reads is open already), runs no program, makes or connects
// no socket, signals no other process, and gets at no other process's
// memory or descriptors. A forbidden call fails (EACCES or EPERM) in the
// reader, and is written down: the first one's reason is
// ForbiddenCallReason(). From then on the worker has
// kForbiddenCallGraceSeconds to finish; after that, onTimeUp runs (from a
// signal handler: it may only make async-signal-safe calls) and must not
// return. Empty on success, else why it could not be confined.
std::string ConfineWorker(void (*onTimeUp)(const char* reason));

// The first forbidden call the reader made, as reason text ("the reader
// tried to open another file (\"/dev/ptmx\")"); null if it made none.
const char* ForbiddenCallReason();

// Stops the grace timer once the answer is being sent.
void EndForbiddenCallGrace();
