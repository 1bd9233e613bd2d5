#pragma once

#include <QString>
#include <string>

#include "decode_limits.h"
#include "texture_image.h"

// The viewer's entry to the decoder process, which reads each picture in a
// worker of its own. The viewer's side is texture_decoder.cpp; the decoder
// process, decoder_process.cpp; a worker, decode_worker.cpp; what they say
// to each other, decoder_protocol.h; their bounds, decode_limits.h.

// Environment variable that starts this program as the decoder: it holds
// "FD:PID", the decoder's end of its socket and the viewer's process id.
constexpr char kDecoderRoleVariable[] = "TWISTVIEW_DECODER";

// When this process was started as the decoder (the variable above is set,
// by a viewer that is this process's parent, and names its end of the
// viewer's socket), serves as the decoder and never returns; otherwise
// (a stray variable is dropped) returns at once. Call
// it first thing in main, in every program that starts a decoder: the
// decoder is that same program, run again through /proc/self/exe.
void RunTextureDecoderIfAsked();

// Starts the decoder process: this program again, through posix_spawn of
// /proc/self/exe (a descriptor on it, opened at the first start), in the
// decoder role, with default signal dispositions and
// an empty signal mask whatever this process has. It starts a fresh worker
// for every load (it stays single-threaded, so those forks are safe). It
// ends with this process (or when its socket closes) and is reaped at
// exit. A decoder that has gone or stopped answering is replaced at the
// next load. False if it could not be started; loads then try again.
bool StartTextureDecoder();

// Closes the decoder's socket and reaps it; runs at exit in any case.
void StopTextureDecoder();

// The decoder's process id, or -1 when none runs.
int TextureDecoderPid();

// Reads path in a fresh worker of the decoder process, within kDecodeMemory,
// kDecodeCpuSeconds and kDecodeSeconds (kDecodeSecondsWorking for a worker
// that is working), confined to the one file it is
// handed (no other path, device, socket or program). A worker that runs out
// of any of them, crashes, tries what it may not, or answers nonsense costs
// only itself, and the load comes back unreadable with the reason; what
// readers print goes nowhere but into that reason. When the decoder was
// never started (a test of the GL set-up), the load runs in this process
// with LoadTextureImage.
TextureImage DecodeTexture(const QString& path, int limit);

// Asked between short waits (a twentieth of a second) while a load waits
// for its worker or the decoder: when it says so (the user quits), the
// load is given up at once, the worker killed, and the load comes back
// with givenUp set. Null: loads are never given up.
void SetLoadGiveUpCheck(bool (*giveUp)());

// Qt 5.15 and 6 look for Flatpak's marker file in the runtime folder
// (XDG_RUNTIME_DIR) as a GUI application object is built; with the
// variable unset (sudo, su, cron, ssh without a login manager) they print
// "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to ..." and create
// /tmp/runtime-USER. A folder Qt takes as a runtime folder as it is and
// only looks into, for that moment: the user's /run/user/UID, or the home
// folder, where either is the user's alone (mode 0700; Qt would change the
// mode of any other). Empty if neither is.
std::string ToolkitRuntimeFolder();

// How a worker that gave no full answer ended, from its wait status as
// waitpid gives it (-1: it never started), for the reason text.
QString DescribeWorkerEnd(int waitStatus);

// The same, knowing the start of what the worker wrote on its standard
// error (empty if nothing): a crash that followed a failed allocation reads
// as a picture too large to decode, and other ends quote its first line.
QString DescribeWorkerEnd(int waitStatus, const QString& errorLog);

// Whether a reader's own message tells of a failed allocation
// ("std::bad_alloc", "out of memory", "Failed to allocate ...").
bool TellsOfFailedAllocation(const QString& text);
