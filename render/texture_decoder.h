#pragma once

#include <QString>
#include <cstdint>

#include "texture_image.h"

// Processor time one worker may use (its RLIMIT_CPU; all its threads
// count). A file made to keep a reader busy costs no more: on a machine
// that gives the worker a core, the size line comes within 5 s of start
// (start-up takes a quarter second before the first load).
constexpr int kDecodeCpuSeconds = 4;

// Wall-clock time the viewer waits for one answer, from the request to the
// last pixel: the bound for a worker that waits instead of working, or that
// a busy machine leaves without a core. A wall-clock bound alone as short as
// the processor-time one would refuse a large picture that is merely slow
// to decode (16000 x 16000 PNG: 2.6 s here) whenever the machine is busy.
constexpr double kDecodeSeconds = 10.0;

// Memory a decode may take on top of what the decoder process holds when
// the worker starts (its address space, so resident memory stays below).
constexpr std::int64_t kDecodeMemory = 480ll << 20;

// Forks the decoder process. Call it first thing in main, while the process
// still has one thread: the decoder forks a fresh worker from itself for
// every load, and stays single-threaded, so those forks are safe. It ends
// with this process (or when its socket closes) and is reaped at exit.
// False if it could not be started; loads then say so.
bool StartTextureDecoder();

// Closes the decoder's socket and reaps it; runs at exit in any case.
void StopTextureDecoder();

// Reads path in a fresh worker of the decoder process, within kDecodeMemory,
// kDecodeCpuSeconds and kDecodeSeconds; a worker that runs out of any of
// them, crashes or answers nonsense costs only itself, and the load comes
// back unreadable with the reason. When the decoder was never started (a test of the GL set-up), the
// load runs in this process with LoadTextureImage.
TextureImage DecodeTexture(const QString& path, int limit);

// How a worker that gave no full answer ended, from its wait status as
// waitpid gives it (-1: it never started), for the reason text.
QString DescribeWorkerEnd(int waitStatus);
