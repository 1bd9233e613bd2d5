#include "texture_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_protocol.h"

// The viewer's side of the decoder: it starts the decoder process, asks it
// for a worker a load, reads the worker's answer within the bounds, and
// tells why a load gave no picture.

extern char** environ;

namespace {

using decoding::AnswerHeader;
using decoding::CloseQuietly;
using decoding::kAnswerMagic;
using decoding::kDecode;
using decoding::kFinish;
using decoding::kMaxErrorBytes;
using decoding::kOutOfMemoryStatus;
using decoding::Reply;
using decoding::Request;
using decoding::SendRequest;

int gControl = -1;  // the viewer's end of the socket to the decoder
pid_t gDecoder = -1;
bool gStarted = false;
// Whether the decoder has answered a request yet: until then it may still
// be loading the reader plug-ins, which takes longer than a reply.
bool gDecoderAnswered = false;

using Clock = std::chrono::steady_clock;

// The clock the viewer's bounds run on: the steady clock less the time the
// viewer was seen stopped (SIGSTOP, Ctrl+Z and fg), during which a bound
// must not run on; the decoder and its worker stop with it (one process
// group), or go on and have their answer read once it runs again.
Clock::duration gStoppedFor{};

Clock::time_point Now() { return Clock::now() - gStoppedFor; }

double SecondsLeft(Clock::time_point deadline) { return std::chrono::duration<double>(deadline - Now()).count(); }

Clock::time_point After(double seconds) {
  return Now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A wait is made of slices: between them the viewer is asked whether to
// give the load up, and a slice that ended far later than it was asked to
// was spent stopped (or not run at all, which is the same to a bound).
const int kSliceMs = 50;
const auto kLateWake = std::chrono::milliseconds(250);

bool (*gGiveUp)() = nullptr;

enum : int { kLate = 0, kReadable = 1, kError = -1, kGivenUp = -2 };

// Waits for data on fd until the deadline, on the running clock: kReadable,
// kLate, kError, or kGivenUp (only where mayGiveUp) when the viewer quits.
int WaitReadable(int fd, Clock::time_point deadline, bool mayGiveUp) {
  for (;;) {
    if (mayGiveUp && gGiveUp != nullptr && gGiveUp()) return kGivenUp;
    const double left = SecondsLeft(deadline);
    if (left <= 0) return kLate;
    const int slice = std::min(kSliceMs, static_cast<int>(std::ceil(left * 1000)));
    pollfd pfd = {fd, POLLIN, 0};
    const Clock::time_point before = Clock::now();
    const int ready = poll(&pfd, 1, slice);
    const Clock::duration took = Clock::now() - before;
    const Clock::duration asked = std::chrono::milliseconds(slice);
    if (took > asked + kLateWake) gStoppedFor += took - asked;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kError;
    if (ready > 0) return kReadable;
  }
}

// One reply from the decoder within seconds: kReadable when it came.
int ReceiveReply(int control, Reply* reply, double seconds, bool mayGiveUp) {
  const Clock::time_point deadline = After(seconds);
  for (;;) {
    const int waited = WaitReadable(control, deadline, mayGiveUp);
    if (waited != kReadable) return waited;
    std::memset(reply, 0, sizeof *reply);
    const ssize_t n = recv(control, reply, sizeof *reply, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(offsetof(Reply, text))) return kError;
    reply->textBytes = std::min<std::uint32_t>(reply->textBytes, static_cast<std::uint32_t>(n - offsetof(Reply, text)));
    return kReadable;
  }
}

// How often the viewer looks at a worker's processor time once the
// wall-clock bound has come.
const double kWorkingCheckSeconds = 0.5;

// Processor time, in clock ticks, that a process has used; -1 if it is gone.
long CpuTicks(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* rest = std::strrchr(text, ')');  // the name may hold blanks
  long user = 0, system = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system) != 2)
    return -1;
  return user + system;
}

// The wall-clock bound of one answer. A worker that waits instead of
// working (stopped, or reading something that never comes) is cut off at
// kDecodeSeconds. One that is still working when that comes, on a machine
// too busy to give it a core, is left to the processor-time bound, which
// ends it with its own reason, up to kDecodeSecondsWorking.
struct AnswerDeadline {
  Clock::time_point at;
  Clock::time_point last;
  pid_t worker;
  long ticks = -1;
  double bound = kDecodeSeconds;  // the bound that ends the wait, for the reason

  explicit AnswerDeadline(pid_t pid) : at(After(kDecodeSeconds)), last(After(kDecodeSecondsWorking)), worker(pid) {}

  // Past the deadline: true, with a new one, if the worker is working. The
  // first look only takes its processor time; the next, a moment later,
  // tells whether it grew.
  bool Extend() {
    if (Now() >= last) {
      bound = kDecodeSecondsWorking;  // working all along, but too slowly
      return false;
    }
    const long now = CpuTicks(worker);
    if (now < 0) return false;
    const bool working = ticks < 0 || now > ticks;
    ticks = now;
    if (!working) return false;
    at = std::min(last, After(kWorkingCheckSeconds));
    return true;
  }
};

enum class Got { All, End, Late, Failed, GivenUp };

// Reads exactly size bytes from fd before the deadline.
Got ReadFully(int fd, void* data, size_t size, AnswerDeadline* deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const int ready = WaitReadable(fd, deadline->at, true);
    if (ready == kLate) {
      if (deadline->Extend()) continue;
      return Got::Late;
    }
    if (ready == kGivenUp) return Got::GivenUp;
    if (ready != kReadable) return Got::Failed;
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
Got ReceiveAnswer(int data, int limit, AnswerDeadline* deadline, TextureImage* result) {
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
    // A worker's words are a reader's, whatever they hold.
    result->error = PrintableText(QString::fromUtf8(error));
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
    kill(gDecoder, SIGKILL);  // it may be stopped: nothing else would end it
    while (waitpid(gDecoder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  gDecoder = -1;
}

// This program, open since the first start: the decoder is always the
// binary the viewer runs, even once a newer one has replaced its file, and
// under valgrind (which follows no child) it is the viewer's binary rather
// than the tool's, which is what /proc/self/exe names there.
int gSelf = -1;
// Without /proc (a chroot, a container without it): the path this program
// was started by, where it names an executable regular file.
std::string gSelfPath;

bool SpawnDecoder() {
  if (gSelf < 0 && gSelfPath.empty()) {
    gSelf = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat st;
    if (gSelf < 0 && started != nullptr && stat(started, &st) == 0 && S_ISREG(st.st_mode) && access(started, X_OK) == 0)
      gSelfPath = started;
  }
  const std::string binary = gSelf >= 0           ? "/proc/self/fd/" + std::to_string(gSelf)
                             : !gSelfPath.empty() ? gSelfPath
                                                  : "/proc/self/exe";
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The decoder's end stays open across exec (a dup2 onto itself clears
  // close-on-exec); nothing else of this process goes with it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], sv[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string role =
      std::string(kDecoderRoleVariable) + "=" + std::to_string(sv[1]) + ":" + std::to_string(getpid());
  const size_t prefix = std::strlen(kDecoderRoleVariable) + 1;
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, role.c_str(), prefix) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(role.c_str()));
  env.push_back(nullptr);
  char name[] = "twistview-decoder";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(sv[1]);
  if (spawned != 0) {
    close(sv[0]);
    return false;
  }
  gControl = sv[0];
  gDecoder = pid;
  gDecoderAnswered = false;
  return true;
}

// A decoder to ask: the one there is, unless it has ended (it is reaped
// then), else a new one.
bool EnsureDecoder() {
  if (gDecoder > 0 && waitpid(gDecoder, nullptr, WNOHANG) == gDecoder) {
    gDecoder = -1;
    DropDecoder();
  }
  if (gDecoder > 0 && gControl >= 0) return true;
  DropDecoder();
  return SpawnDecoder();
}

// Has the decoder end the worker; false if it no longer answers (then it
// is dropped, and the next load starts another).
bool FinishWorker(Reply* end) {
  Request request{};
  request.kind = kFinish;
  if (!SendRequest(gControl, request, -1) || ReceiveReply(gControl, end, kDecoderReplySeconds, false) != kReadable) {
    DropDecoder();
    return false;
  }
  return true;
}

// The first line of a log that says anything.
QString FirstLine(const QString& log) {
  for (const QString& line : log.split('\n')) {
    const QString trimmed = line.trimmed();
    for (const QChar c : trimmed)
      if (c.isLetter()) return PrintableText(trimmed.left(160));
  }
  return QString();
}

TextureImage GivenUp() {
  TextureImage result;
  result.error = "the load was given up";
  result.givenUp = true;
  return result;
}

}  // namespace

void SetLoadGiveUpCheck(bool (*giveUp)()) { gGiveUp = giveUp; }
bool TellsOfFailedAllocation(const QString& text) {
  static const char* const kSigns[] = {
      "bad_alloc",
      "out of memory",
      "failed to allocate",
      "cannot allocate",
      "could not allocate",
      "unable to allocate",
      "allocation failed",
      "memory exhausted",
      // libjxl 0.7 checks each buffer it allocates with this, and traps.
      "JXL_CHECK: bytes_.get()",
  };
  for (const char* sign : kSigns)
    if (text.contains(QLatin1String(sign), Qt::CaseInsensitive)) return true;
  return false;
}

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

QString DescribeWorkerEnd(int waitStatus, const QString& errorLog) {
  const QString plain = DescribeWorkerEnd(waitStatus);
  const bool crashed =
      waitStatus != -1 &&
      ((WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) != SIGXCPU && WTERMSIG(waitStatus) != SIGKILL) ||
       (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != kOutOfMemoryStatus));
  if (crashed && TellsOfFailedAllocation(errorLog))
    return QString("the picture is too large to decode (more than %1 MB)").arg(kDecodeMemory >> 20);
  const QString line = FirstLine(errorLog);
  if (line.isEmpty() || waitStatus == -1) return plain;
  return plain + "; the reader wrote \"" + line + "\"";
}

bool StartTextureDecoder() {
  if (gStarted) return gControl >= 0;
  gStarted = true;
  std::atexit(StopTextureDecoder);
  return SpawnDecoder();
}

void StopTextureDecoder() {
  // It keeps nothing worth ending cleanly, and may be stopped: end it now.
  DropDecoder();
}

int TextureDecoderPid() { return gDecoder; }

TextureImage DecodeTexture(const QString& path, int limit) {
  if (!gStarted) return LoadTextureImage(path, limit);
  TextureImage result;
  const QByteArray name = QFile::encodeName(path);
  Request request{};
  request.kind = kDecode;
  request.limit = limit;
  if (name.size() >= static_cast<int>(sizeof request.path)) {
    result.error = "the file name is too long";
    return result;
  }
  std::memcpy(request.path, name.constData(), static_cast<size_t>(name.size()));

  // A decoder that has gone, or takes no request (stopped, stuck), is
  // replaced, once a load: it costs one bounded wait.
  for (int attempt = 0;; ++attempt) {
    if (!EnsureDecoder()) {
      result.error = "the decoder process is not running";
      return result;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      result.error = QString::fromLocal8Bit(strerror(errno));
      return result;
    }
    const bool sent = SendRequest(gControl, request, sv[1]);
    close(sv[1]);
    Reply started;
    const int replied =
        sent ? ReceiveReply(gControl, &started, gDecoderAnswered ? kDecoderReplySeconds : kDecodeSeconds, true)
             : kError;
    if (replied == kGivenUp) {
      // Its reply would come out of turn: this decoder goes (its worker,
      // if it started one, with it), and the next load starts another.
      close(sv[0]);
      DropDecoder();
      return GivenUp();
    }
    if (replied != kReadable) {
      close(sv[0]);
      DropDecoder();
      if (attempt == 0) continue;
      result.error = "the decoder process is not running";
      return result;
    }
    gDecoderAnswered = true;
    if (started.value <= 0) {
      close(sv[0]);
      result.error = DescribeWorkerEnd(-1);
      return result;
    }
    AnswerDeadline deadline(started.value);
    const Got got = ReceiveAnswer(sv[0], limit, &deadline, &result);
    close(sv[0]);
    Reply end;
    const bool ended = FinishWorker(&end);  // the worker is killed, whatever it was doing
    if (got == Got::All) return result;
    if (got == Got::GivenUp) return GivenUp();

    result = TextureImage();
    if (got == Got::Late) {
      result.error = QString("decoding took longer than %1 s").arg(deadline.bound);
    } else if (!ended) {
      result.error = "the decoder process is not running";
    } else {
      result.error = DescribeWorkerEnd(end.value, QString::fromLocal8Bit(end.text, static_cast<int>(end.textBytes)));
    }
    return result;
  }
}
