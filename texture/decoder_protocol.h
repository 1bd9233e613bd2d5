#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the viewer, the decoder process and its workers say to each other.
namespace decoding {

// The viewer asks over a SOCK_SEQPACKET pair; each request to decode carries
// the viewer's end of a fresh stream socket, on which the worker answers.
enum : std::uint32_t { kDecode = 1, kFinish = 2 };
struct Request {
  std::uint32_t kind;
  std::int32_t limit;
  char path[4096];
};

// The decoder's replies on the same pair: to kDecode, the worker's process
// id (-1: it could not start one); to kFinish, the worker's wait status (-1:
// none ran) and the start of what it wrote on its standard error.
const size_t kMaxErrorLog = 1024;
struct Reply {
  std::int32_t value;
  std::uint32_t textBytes;
  char text[kMaxErrorLog];
};

// The worker's answer: this header, then the reason text, then the pixels
// (pixelWidth x pixelHeight x 4 bytes, RGBA, bottom row first).
const std::uint32_t kAnswerMagic = 0x54565831;  // "TVX1"
struct AnswerHeader {
  std::uint32_t magic;
  std::int32_t width, height;            // the picture's own size
  std::int32_t pixelWidth, pixelHeight;  // what was decoded
  std::uint32_t errorBytes;
};
const std::uint32_t kMaxErrorBytes = 4096;

// A worker that ran out of memory (operator new, a std::bad_alloc nobody
// caught, a crash right after a failed allocation) exits with this.
const int kOutOfMemoryStatus = 113;

// Closes fd if it is one (not -1).
void CloseQuietly(int fd);

// Sends all size bytes on a stream socket; false if it closed or failed.
bool SendAll(int fd, const void* data, size_t size);

// Sends one request on the pair, with fd (unless -1) as SCM_RIGHTS.
bool SendRequest(int control, const Request& request, int fd);

// One request; 0 at end of stream, -1 on error. *fd is -1 unless one came.
ssize_t ReceiveRequest(int control, Request* request, int* fd);

// Sends one reply on the pair: value and the first textBytes of text.
bool SendReply(int control, std::int32_t value, const char* text, size_t textBytes);

}  // namespace decoding
