#include "texture_decoder.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QThreadPool>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The viewer asks over a SOCK_SEQPACKET pair; each request to decode carries
// the viewer's end of a fresh stream socket, on which the worker answers.
enum : std::uint32_t { kDecode = 1, kFinish = 2 };
struct Request {
  std::uint32_t kind;
  std::int32_t limit;
  char path[4096];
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

// A worker that ran out of memory inside operator new exits with this.
const int kOutOfMemoryStatus = 113;

int gControl = -1;   // the viewer's end of the socket to the decoder
pid_t gDecoder = -1;
bool gStarted = false;

using Clock = std::chrono::steady_clock;

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendRequest(int control, const Request& request, int fd) {
  const size_t length = offsetof(Request, path) + std::strlen(request.path) + 1;
  iovec iov = {const_cast<Request*>(&request), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(space, 0, sizeof space);
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = sendmsg(control, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(length);
  }
}

// One request; 0 at end of stream, -1 on error. *fd is -1 unless one came.
ssize_t ReceiveRequest(int control, Request* request, int* fd) {
  *fd = -1;
  std::memset(request, 0, sizeof *request);
  iovec iov = {request, sizeof *request};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  request->path[sizeof request->path - 1] = '\0';
  return n;
}

[[noreturn]] void OutOfMemory() { _exit(kOutOfMemoryStatus); }

// The worker may take kDecodeMemory more address space than it starts
// with, kDecodeCpuSeconds of processor time (then SIGXCPU; SIGKILL a
// second later), and no core.
void LimitWorker() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages > 0) {
    const rlim_t space = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kDecodeMemory;
    const rlimit as = {space, space};
    setrlimit(RLIMIT_AS, &as);
  }
  const rlimit cpu = {kDecodeCpuSeconds, kDecodeCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
  const rlimit core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
}

void SendAnswer(int data, const TextureImage& image) {
  QByteArray error = image.error.toUtf8().left(kMaxErrorBytes);
  const bool ok = error.isEmpty() && !image.pixels.isNull();
  if (!ok && error.isEmpty()) error = "the reader gave no picture";
  AnswerHeader header = {kAnswerMagic, image.width, image.height, ok ? image.pixels.width() : 0,
                         ok ? image.pixels.height() : 0, static_cast<std::uint32_t>(error.size())};
  if (!SendAll(data, &header, sizeof header) || !SendAll(data, error.constData(), static_cast<size_t>(error.size())))
    return;
  if (!ok) return;
  // 32 bits a pixel: the rows lie back to back, with no padding.
  SendAll(data, image.pixels.constBits(), static_cast<size_t>(image.pixels.sizeInBytes()));
}

[[noreturn]] void RunWorker(int data, const Request& request, pid_t decoder) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != decoder) _exit(1);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  LimitWorker();
  std::set_new_handler(OutOfMemory);
  // The toolkit scales large pictures on pool threads and waits for them;
  // a thread that could not start would leave it waiting. Small stacks, and
  // one malloc arena instead of 64 MB reserved for each thread, keep them
  // from using up the address-space limit.
  QThreadPool::globalInstance()->setStackSize(256 * 1024);
  mallopt(M_ARENA_MAX, 1);

  TextureImage image;
  const QString path = QString::fromLocal8Bit(request.path);
  const int fd = OpenTextureFile(path, &image.error);
  if (fd >= 0) image = ReadTextureImage(fd, request.limit);
  SendAnswer(data, image);
  _exit(0);
}

// Ends the current worker, if any, and gives its wait status (-1: none).
int EndWorker(pid_t* worker) {
  if (*worker <= 0) return -1;
  kill(*worker, SIGKILL);  // an answer is complete, or it ended, or time is up
  int status = -1;
  while (waitpid(*worker, &status, 0) < 0 && errno == EINTR) {
  }
  *worker = -1;
  return status;
}

[[noreturn]] void RunDecoder(int control, pid_t viewer) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != viewer) _exit(0);
  // Ctrl+C and Ctrl+\ at a terminal reach the whole process group; they are
  // the viewer's to act on. The decoder writes nothing on standard output.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  const int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (devnull > 2) close(devnull);
  }
  // The reader plug-ins are found here once, not again in every worker.
  QImageReader::supportedImageFormats();

  const pid_t self = getpid();
  pid_t worker = -1;
  for (;;) {
    Request request;
    int fd = -1;
    if (ReceiveRequest(control, &request, &fd) <= 0) break;  // the viewer is gone
    if (request.kind == kDecode && fd >= 0) {
      EndWorker(&worker);
      worker = fork();
      if (worker == 0) {
        close(control);
        RunWorker(fd, request, self);
      }
      close(fd);  // with no worker, the viewer sees the answer end at once
    } else if (request.kind == kFinish) {
      CloseQuietly(fd);
      const int status = EndWorker(&worker);
      if (!SendAll(control, &status, sizeof status)) break;
    } else {
      CloseQuietly(fd);
    }
  }
  EndWorker(&worker);
  _exit(0);
}

double SecondsLeft(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

enum class Got { All, End, Late, Failed };

// Reads exactly size bytes from fd before the deadline.
Got ReadFully(int fd, void* data, size_t size, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const double left = SecondsLeft(deadline);
    if (left <= 0) return Got::Late;
    pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Got::Failed;
    if (ready == 0) continue;  // the deadline decides on the next pass
    const ssize_t n = read(fd, p, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Got::Failed;
    if (n == 0) return Got::End;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Got::All;
}

// The viewer's side of one answer; the reason in result.error when it is
// not a picture.
Got ReceiveAnswer(int data, int limit, Clock::time_point deadline, TextureImage* result) {
  AnswerHeader header;
  Got got = ReadFully(data, &header, sizeof header, deadline);
  if (got != Got::All) return got;
  const bool sane = header.magic == kAnswerMagic && header.errorBytes <= kMaxErrorBytes && header.pixelWidth >= 0 &&
                    header.pixelHeight >= 0 && header.pixelWidth <= limit && header.pixelHeight <= limit &&
                    (header.errorBytes > 0) == (header.pixelWidth == 0 || header.pixelHeight == 0);
  if (!sane) {
    result->error = "the decoder gave an answer that makes no sense";
    return Got::All;
  }
  QByteArray error(static_cast<int>(header.errorBytes), '\0');
  got = ReadFully(data, error.data(), header.errorBytes, deadline);
  if (got != Got::All) return got;
  if (header.errorBytes > 0) {
    result->error = QString::fromUtf8(error);
    return Got::All;
  }
  QImage pixels(header.pixelWidth, header.pixelHeight, QImage::Format_RGBA8888);
  if (pixels.isNull() || pixels.bytesPerLine() != 4 * header.pixelWidth) {
    result->error = "not enough memory for the decoded picture";
    return Got::All;
  }
  got = ReadFully(data, pixels.bits(), static_cast<size_t>(pixels.sizeInBytes()), deadline);
  if (got != Got::All) return got;
  result->width = header.width;
  result->height = header.height;
  result->pixels = pixels;
  return Got::All;
}

void DropDecoder() {
  CloseQuietly(gControl);
  gControl = -1;
  if (gDecoder > 0) {
    kill(gDecoder, SIGKILL);
    while (waitpid(gDecoder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  gDecoder = -1;
}

// Has the decoder end the worker; its wait status, -1 if it never ran, or
// -2 if the decoder itself no longer answers (then it is dropped).
int FinishWorker() {
  Request request{};
  request.kind = kFinish;
  if (!SendRequest(gControl, request, -1)) {
    DropDecoder();
    return -2;
  }
  int status = 0;
  if (ReadFully(gControl, &status, sizeof status, Clock::now() + std::chrono::seconds(3)) != Got::All) {
    DropDecoder();
    return -2;
  }
  return status;
}

}  // namespace

QString DescribeWorkerEnd(int waitStatus) {
  if (waitStatus == -1) return "the decoder could not start a worker";
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == kOutOfMemoryStatus)
      return QString("the picture is too large to decode (more than %1 MB)").arg(kDecodeMemory >> 20);
    return QString("the decoder ended with status %1").arg(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    if (sig == SIGXCPU) return QString("decoding took more than %1 s of processor time").arg(kDecodeCpuSeconds);
    return QString("the decoder ended by signal %1 (%2)").arg(sig).arg(QString::fromLocal8Bit(strsignal(sig)));
  }
  return "the decoder ended";
}

bool StartTextureDecoder() {
  if (gStarted) return gControl >= 0;
  gStarted = true;
  std::atexit(StopTextureDecoder);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t viewer = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    RunDecoder(sv[1], viewer);
  }
  close(sv[1]);
  gControl = sv[0];
  gDecoder = pid;
  return true;
}

void StopTextureDecoder() {
  if (gDecoder <= 0) return;
  CloseQuietly(gControl);
  gControl = -1;
  // It leaves on the end of its socket; give it a moment, then make sure.
  for (int i = 0; i < 200; ++i) {
    const pid_t r = waitpid(gDecoder, nullptr, WNOHANG);
    if (r == gDecoder || (r < 0 && errno != EINTR)) {
      gDecoder = -1;
      return;
    }
    usleep(10000);
  }
  DropDecoder();
}

TextureImage DecodeTexture(const QString& path, int limit) {
  if (!gStarted) return LoadTextureImage(path, limit);
  TextureImage result;
  if (gControl < 0) {
    result.error = "the decoder process is not running";
    return result;
  }
  const QByteArray name = QFile::encodeName(path);
  Request request{};
  request.kind = kDecode;
  request.limit = limit;
  if (name.size() >= static_cast<int>(sizeof request.path)) {
    result.error = "the file name is too long";
    return result;
  }
  std::memcpy(request.path, name.constData(), static_cast<size_t>(name.size()));

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    result.error = QString::fromLocal8Bit(strerror(errno));
    return result;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDecodeSeconds));
  const bool sent = SendRequest(gControl, request, sv[1]);
  close(sv[1]);
  if (!sent) {
    close(sv[0]);
    DropDecoder();
    result.error = "the decoder process is not running";
    return result;
  }
  const Got got = ReceiveAnswer(sv[0], limit, deadline, &result);
  close(sv[0]);
  const int status = FinishWorker();
  if (got == Got::All) return result;

  result = TextureImage();
  if (got == Got::Late) {
    result.error = QString("decoding took longer than %1 s").arg(kDecodeSeconds);
  } else if (status == -2) {
    result.error = "the decoder process is not running";
  } else {
    result.error = DescribeWorkerEnd(status);
  }
  return result;
}
