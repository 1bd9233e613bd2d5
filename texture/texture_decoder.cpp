#include "texture_decoder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "worker_sandbox.h"

extern char** environ;

namespace {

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

// What a worker may write on its standard error (RLIMIT_FSIZE of the
// memory file it goes to); a reader that writes more gets EFBIG.
const rlim_t kMaxWorkerLog = 1 << 20;

const char kTooLarge[] = "the picture is too large to decode";

int gControl = -1;  // the viewer's end of the socket to the decoder
pid_t gDecoder = -1;
bool gStarted = false;
// Whether the decoder has answered a request yet: until then it may still
// be loading the reader plug-ins, which takes longer than a reply.
bool gDecoderAnswered = false;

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

bool SendReply(int control, std::int32_t value, const char* text, size_t textBytes) {
  Reply reply{};
  reply.value = value;
  reply.textBytes = static_cast<std::uint32_t>(std::min(textBytes, kMaxErrorLog));
  if (reply.textBytes > 0) std::memcpy(reply.text, text, reply.textBytes);
  const size_t length = offsetof(Reply, text) + reply.textBytes;
  for (;;) {
    const ssize_t n = send(control, &reply, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(length);
  }
}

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

// ---- The worker -----------------------------------------------------------

int gAnswer = -1;  // the worker's end of the answer socket

[[noreturn]] void OutOfMemory() { _exit(kOutOfMemoryStatus); }

// A std::bad_alloc that no one caught (some readers throw it themselves,
// without operator new) is an allocation failure too.
[[noreturn]] void OnTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    } catch (...) {
    }
  }
  std::abort();
}

// A reader that aborts or traps right after a failed allocation leaves
// errno at ENOMEM: that worker ran out of memory. Any other crash ends it
// by its signal.
void OnWorkerFault(int sig) {
  if (errno == ENOMEM) _exit(kOutOfMemoryStatus);
  signal(sig, SIG_DFL);
  raise(sig);
}

void CatchWorkerFaults() {
  static char altStack[64 * 1024];  // a reader that overran its stack still gets here
  stack_t stack = {};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnWorkerFault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGABRT, SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGFPE}) sigaction(sig, &action, nullptr);
}

// The worker may take kDecodeMemory more address space than it starts
// with (within the hard limit it inherits), kDecodeCpuSeconds of processor
// time (then SIGXCPU; SIGKILL a second later), no core, and kMaxWorkerLog
// bytes of standard error.
void LimitWorker() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // Without /proc, what the decoder holds is taken to be 256 MB (it holds
  // about 150 MB of address space here).
  const rlim_t held = pages > 0 ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) : 256u << 20;
  rlimit as = {};
  if (getrlimit(RLIMIT_AS, &as) == 0) {
    const rlim_t space = held + kDecodeMemory;
    as.rlim_cur = as.rlim_max == RLIM_INFINITY ? space : std::min(space, as.rlim_max);
    setrlimit(RLIMIT_AS, &as);
  }
  const rlimit cpu = {kDecodeCpuSeconds, kDecodeCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
  const rlimit core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
  const rlimit log = {kMaxWorkerLog, kMaxWorkerLog};
  setrlimit(RLIMIT_FSIZE, &log);
}

// A refusal, sent without allocating (it also runs from a signal handler).
void SendFailure(int data, const char* reason) {
  const size_t length = std::min<size_t>(std::strlen(reason), kMaxErrorBytes);
  const AnswerHeader header = {kAnswerMagic, 0, 0, 0, 0, static_cast<std::uint32_t>(length)};
  if (SendAll(data, &header, sizeof header)) SendAll(data, reason, length);
}

[[noreturn]] void OnForbiddenCallTimeUp(const char* reason) {
  SendFailure(gAnswer, reason);
  _exit(0);
}

void SendAnswer(int data, const TextureImage& image) {
  QByteArray error = image.error.toUtf8().left(kMaxErrorBytes);
  const bool ok = error.isEmpty() && !image.pixels.isNull();
  if (!ok && error.isEmpty()) error = "the reader gave no picture";
  AnswerHeader header = {kAnswerMagic,
                         image.width,
                         image.height,
                         ok ? image.pixels.width() : 0,
                         ok ? image.pixels.height() : 0,
                         static_cast<std::uint32_t>(error.size())};
  if (!SendAll(data, &header, sizeof header) || !SendAll(data, error.constData(), static_cast<size_t>(error.size())))
    return;
  if (!ok) return;
  // 32 bits a pixel: the rows lie back to back, with no padding.
  SendAll(data, image.pixels.constBits(), static_cast<size_t>(image.pixels.sizeInBytes()));
}

// The start of what this process wrote on its standard error (a memory
// file the decoder gave it).
QString OwnErrorLog() {
  char text[kMaxErrorLog];
  const ssize_t n = pread(2, text, sizeof text, 0);
  return n > 0 ? QString::fromLocal8Bit(text, static_cast<int>(n)) : QString();
}

// libheif 1.19 (Debian 13 and later) finds its decoders (libde265, dav1d)
// as plug-ins in a folder that it reads at heif_init, which the HEIF
// reader calls on first use; in a confined worker that folder cannot be
// opened and every HEIF picture fails as unreadable. So libheif, where it
// is installed, is initialised while the worker can still open files. Its
// init is counted: the reader's own later call finds it done.
void InitializeHeifDecoders() {
  struct HeifError {
    int code;
    int subcode;
    const char* message;
  };
  void* heif = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
  if (heif == nullptr) return;
  using HeifInit = HeifError (*)(void*);
  if (auto init = reinterpret_cast<HeifInit>(dlsym(heif, "heif_init"))) init(nullptr);
}
// Draws a line in family, regular and bold, which opens its font files.
void OpenFontFiles(QPainter* painter, const QString& family) {
  for (const bool bold : {false, true}) {
    QFont font(family);
    font.setBold(bold);
    painter->setFont(font);
    painter->drawText(0, 24, QStringLiteral("Aa"));
  }
}

// The font files an SVG picture names by family (font-family="..." or
// font-family: ... in its first 256 kB) are opened while the worker still
// may; the usual families the decoder opened already.
void OpenFontsThePictureNames(int fd) {
  QByteArray head(256 * 1024, '\0');
  const ssize_t n = pread(fd, head.data(), static_cast<size_t>(head.size()), 0);
  if (n <= 0) return;
  head.truncate(static_cast<int>(n));
  if (!head.contains("<svg")) return;
  QImage scratch(64, 32, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&scratch);
  int families = 0;
  for (int at = head.indexOf("font-family"); at >= 0 && families < 16; at = head.indexOf("font-family", at + 1)) {
    int from = at + 11;
    while (from < head.size() && (head[from] == ' ' || head[from] == '=' || head[from] == ':')) ++from;
    int to = from;
    if (to < head.size() && (head[to] == '"' || head[to] == '\'')) ++from, ++to;
    while (to < head.size() && !QByteArray("\"';>\n").contains(head[to])) ++to;
    for (const QByteArray& name : head.mid(from, to - from).split(',')) {
      const QString family = QString::fromUtf8(name).remove('\'').remove('"').trimmed();
      if (!family.isEmpty() && families++ < 16) OpenFontFiles(&painter, family);
    }
  }
}

// The SVG reader draws <text> with the toolkit's fonts, which need an
// application object of the GUI kind (without one Qt 5.15 crashes in
// QFontDatabase::findFont, "ended by signal 11"), fontconfig's
// configuration and caches (under /etc, /var/cache and the home folder)
// and the font files, none of which a confined worker can open. So the
// decoder makes an application object of the offscreen platform (no
// display, no thread of its own), which reads the font database, and
// draws a line in the usual families, which opens their font files (kept
// mapped); its workers, forks of it, find all that in place. Where Qt
// would print a line about XDG_RUNTIME_DIR being unset and make a folder
// for it, it is given one (ToolkitRuntimeFolder) while it starts.
void PrepareTextDrawing() {
  static int argc = 1;
  static char name[] = "twistview-decoder";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const bool lend = std::getenv("XDG_RUNTIME_DIR") == nullptr && !ToolkitRuntimeFolder().empty();
  if (lend) setenv("XDG_RUNTIME_DIR", ToolkitRuntimeFolder().c_str(), 1);
  // What Qt says as it starts here (that line where no folder would do)
  // is the viewer's to say, once.
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  new QGuiApplication(argc, argv);  // for the decoder's whole life
  qInstallMessageHandler(previous);
  if (lend) unsetenv("XDG_RUNTIME_DIR");
  QImage scratch(64, 32, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&scratch);
  for (const char* family : {"", "sans-serif", "serif", "monospace"}) OpenFontFiles(&painter, family);
}

// Qt 5.15 scales a picture that a reader could not scale while reading
// (QImage::smoothScaled: BMP, TIFF, GIF, WebP, TGA over 4096 px a side) on
// its global pool's threads and waits for them (Qt 6 on a pool of its
// own: ServeAsDecoder); a pool thread that could not start under a
// process limit ("QThread::start: Thread creation error") leaves it
// waiting for good. The pool gets one thread, which is
// started here and seen running, and is kept for the whole decode, so
// that the toolkit's work there waits for nothing that cannot come; the
// viewer's start-up check counts it. False if it did not run.
bool StartPoolThread() {
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(1);
  pool->setExpiryTimeout(-1);
  static QSemaphore ran;  // outlives a task that never runs
  pool->start([] { ran.release(); });
  return ran.tryAcquire(1, 2000);
}

[[noreturn]] void RunWorker(int data, const Request& request, pid_t decoder, int errorLog) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != decoder) _exit(1);
  prctl(PR_SET_NAME, "twistview-wrk");
  gAnswer = data;
  // What readers print goes to a memory file the decoder reads afterwards.
  dup2(errorLog, 2);
  close(errorLog);
  signal(SIGXFSZ, SIG_IGN);  // past kMaxWorkerLog a write fails instead
  LimitWorker();
  std::set_new_handler(OutOfMemory);
  std::set_terminate(OnTerminate);
  CatchWorkerFaults();
  // Small pool stacks, and one malloc arena instead of 64 MB reserved for
  // each thread, keep threads from using up the address-space limit.
  QThreadPool::globalInstance()->setStackSize(256 * 1024);
  mallopt(M_ARENA_MAX, 1);
  if (!StartPoolThread()) {
    SendFailure(data, "the decoder could not start a thread");
    _exit(0);
  }

  TextureImage image;
  const QString path = QString::fromLocal8Bit(request.path);
  const int fd = OpenTextureFile(path, &image.error);
  if (fd >= 0) {
    InitializeHeifDecoders();
    OpenFontsThePictureNames(fd);
    // The one file is open: from here on the reader reaches nothing else.
    const std::string unconfined = ConfineWorker(OnForbiddenCallTimeUp);
    if (!unconfined.empty()) {
      SendFailure(data, ("the worker could not be confined: " + unconfined).c_str());
      _exit(0);
    }
    image = ReadTextureImage(fd, request.limit);
    EndForbiddenCallGrace();
    if (const char* forbidden = ForbiddenCallReason()) {
      SendFailure(data, forbidden);
      _exit(0);
    }
    // The readers report a failed allocation as bad data; what they wrote
    // may tell.
    if (!image.error.isEmpty() && !image.error.contains("too large") && TellsOfFailedAllocation(OwnErrorLog()))
      image.error = kTooLarge;
  }
  SendAnswer(data, image);
  _exit(0);
}

// ---- The decoder ----------------------------------------------------------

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

// Closes every descriptor from first on. close_range (Linux 5.9 and up)
// may be missing or refused by a container's filter (ENOSYS): then the
// open ones are read from /proc/self/fd, or, without /proc, every number
// below the descriptor limit (up to a million) is closed.
void CloseFrom(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd >= first && fd != dirfd(d)) open.push_back(static_cast<int>(fd));
    }
    closedir(d);
    for (int fd : open) close(fd);
    return;
  }
  rlimit files = {};
  const rlim_t most = 1 << 20;
  const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? std::min(files.rlim_cur, most) : most;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < limit; ++fd) close(static_cast<int>(fd));
}

// Default dispositions and an empty mask, whatever the starter left: the
// decoder waits for its workers (SIGCHLD), and their bounds end them by
// signal (SIGXCPU).
void ResetSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether this process is a decoder its viewer started: its parent is the
// viewer the variable names, and the descriptor is one end of a
// SOCK_SEQPACKET pair that the viewer made (the pair's peer credentials
// are its maker's).
bool StartedAsDecoder(int control, pid_t viewer) {
  if (getppid() != viewer) return false;
  int type = 0, domain = 0;
  socklen_t length = sizeof type;
  if (getsockopt(control, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return false;
  length = sizeof domain;
  if (getsockopt(control, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
  ucred peer = {};
  length = sizeof peer;
  return getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == viewer;
}

[[noreturn]] void ServeAsDecoder(int control, pid_t viewer) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != viewer) _exit(0);  // the viewer ended before the line above
  prctl(PR_SET_NAME, "twistview-dec");
  ResetSignals();
  // Ctrl+C and Ctrl+\ at a terminal reach the whole process group; they are
  // the viewer's to act on.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  // Nothing the viewer's starter left open reaches a worker: only the
  // socket (moved to 3) and standard error stay; the decoder and its
  // workers read and write nothing on standard input and output.
  if (control != 3) {
    if (dup2(control, 3) < 0) _exit(1);
    close(control);
    control = 3;
  }
  CloseFrom(4);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    close(devnull);
  }
  mallopt(M_ARENA_MAX, 1);
  // Qt 6 scales, converts and fills large pictures on a private pool of its
  // own (up to 8 threads, from the number of cores), not on the global pool
  // that StartPoolThread holds; under a process limit its threads cannot
  // start and the worker waits on them for good. QT_NO_GUI_THREADPOOL, read
  // once at the first use of that pool, keeps that work on the calling
  // thread; it is set before anything here draws.
  setenv("QT_NO_GUI_THREADPOOL", "1", 1);
  PrepareTextDrawing();
  // The C library reads the local time zone (/etc/localtime) once and keeps
  // it: readers that convert a time (the ORA and KRA readers, for the dates
  // in their zip archives) then need no file for it in a worker.
  tzset();
  // The reader plug-ins are found and loaded here once, not again in every
  // worker (which could not: it opens no file).
  QImageReader::supportedImageFormats();
  // The toolkit reads its logging rules (qtlogging.ini) at its first
  // message; a reader's warning in a worker would try that and be refused.
  const QtMessageHandler quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  qWarning("decoder ready");
  qInstallMessageHandler(quiet);

  const pid_t self = getpid();
  pid_t worker = -1;
  int errorLog = -1;
  for (;;) {
    Request request;
    int fd = -1;
    if (ReceiveRequest(control, &request, &fd) <= 0) break;  // the viewer is gone
    if (request.kind == kDecode && fd >= 0) {
      EndWorker(&worker);
      CloseQuietly(errorLog);
      errorLog = memfd_create("worker-stderr", MFD_CLOEXEC);
      worker = errorLog >= 0 ? fork() : -1;
      if (worker == 0) {
        close(control);
        RunWorker(fd, request, self, errorLog);
      }
      close(fd);  // with no worker, the viewer sees the answer end at once
      if (!SendReply(control, worker > 0 ? worker : -1, nullptr, 0)) break;
    } else if (request.kind == kFinish) {
      CloseQuietly(fd);
      const int status = EndWorker(&worker);
      char text[kMaxErrorLog];
      ssize_t n = errorLog >= 0 ? pread(errorLog, text, sizeof text, 0) : 0;
      CloseQuietly(errorLog);
      errorLog = -1;
      if (!SendReply(control, status, text, n > 0 ? static_cast<size_t>(n) : 0)) break;
    } else {
      CloseQuietly(fd);
    }
  }
  EndWorker(&worker);
  _exit(0);
}

// ---- The viewer's side ----------------------------------------------------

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

std::string ToolkitRuntimeFolder() {
  const char* home = std::getenv("HOME");
  for (const std::string& folder : {"/run/user/" + std::to_string(geteuid()), std::string(home ? home : "")}) {
    struct stat st;
    if (!folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) == 0700)
      return folder;
  }
  return std::string();
}

void RunTextureDecoderIfAsked() {
  const char* role = std::getenv(kDecoderRoleVariable);
  if (role == nullptr) return;
  int control = -1;
  long viewer = -1;
  const bool valid = std::sscanf(role, "%d:%ld", &control, &viewer) == 2 && control >= 0 && viewer > 0;
  unsetenv(kDecoderRoleVariable);
  // A variable left in the environment (by a wrapper, say) is no request:
  // this program then runs as it was asked to.
  if (valid && StartedAsDecoder(control, static_cast<pid_t>(viewer)))
    ServeAsDecoder(control, static_cast<pid_t>(viewer));
}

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
