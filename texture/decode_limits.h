#pragma once

#include <cstdint>

// The bounds of one load in the decoder: what its worker may use, how long
// the viewer waits for it and for the decoder, and how long a worker that
// tried what it may not has left. The worker, its confinement and the
// viewer's side all go by them.

// Processor time one worker may use (its RLIMIT_CPU; all its threads
// count). A file made to keep a reader busy costs no more: on a machine
// that gives the worker a core, the size line comes within 5 s of start
// (start-up takes a quarter second before the first load).
constexpr int kDecodeCpuSeconds = 4;

// Wall-clock time the viewer waits for one answer, from the worker's start
// to the last pixel: the bound for a worker that waits instead of working.
// Time the viewer spends stopped (Ctrl+Z) does not count.
// A wall-clock bound as short as the processor-time one would refuse a
// large picture that is merely slow to decode (a 16000 x 16000 PNG takes
// seconds of a core to itself) whenever the machine is busy.
constexpr double kDecodeSeconds = 10.0;

// The wall-clock bound for a worker that is still working (using processor
// time) when kDecodeSeconds have passed: on a machine too busy to give it a
// core, the processor-time bound is the one that ends it, with its own
// reason, unless this comes first.
constexpr double kDecodeSecondsWorking = 30.0;

// Memory a decode may take on top of what the decoder process holds when
// the worker starts (its address space, so resident memory stays below).
constexpr std::int64_t kDecodeMemory = 480ll << 20;

// How long the viewer waits for the decoder itself (not a worker) to take a
// request or report how a worker ended; a decoder that takes longer is
// stopped or stuck, and is replaced.
constexpr double kDecoderReplySeconds = 2.0;

// Once the reader has tried something a worker may not do (open another
// file, say), the worker ends within this even if the reader goes on.
constexpr int kForbiddenCallGraceSeconds = 1;
