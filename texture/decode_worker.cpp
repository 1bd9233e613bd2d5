#include "decode_worker.h"

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "decode_limits.h"
#include "texture_decoder.h"
#include "texture_image.h"
#include "worker_sandbox.h"

namespace decoding {
namespace {

// What a worker may write on its standard error (RLIMIT_FSIZE of the
// memory file it goes to); a reader that writes more gets EFBIG.
const rlim_t kMaxWorkerLog = 1 << 20;

const char kTooLarge[] = "the picture is too large to decode";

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
  // Without /proc, what the decoder holds is taken to be 256 MB, above the
  // some 150 MB of address space it holds with the toolkit and its readers.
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

// Qt 5.15 scales a picture that a reader could not scale while reading
// (QImage::smoothScaled: BMP, TIFF, GIF, WebP, TGA over 4096 px a side) on
// its global pool's threads and waits for them (Qt 6 on a pool of its
// own: ServeAsDecoder); a pool thread that could not start under a
// process limit ("QThread::start: Thread creation error") leaves it
// waiting for good. The pool gets one thread, which is
// started here and seen running, and is kept for the whole decode, so
// that the toolkit's work there waits for nothing that cannot come; the
// viewer's start-up check counts it. False if it did not run within 2 s,
// counted in tenths that each end only while the process runs: a worker
// stopped meanwhile (the viewer's job stopped from its shell) loses one
// tenth to the stop, not the whole wait.
bool StartPoolThread() {
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(1);
  pool->setExpiryTimeout(-1);
  static QSemaphore ran;  // outlives a task that never runs
  pool->start([] { ran.release(); });
  for (int tenth = 0; tenth < 20; ++tenth)
    if (ran.tryAcquire(1, 100)) return true;
  return false;
}

}  // namespace

void OpenFontFiles(QPainter* painter, const QString& family) {
  for (const bool bold : {false, true}) {
    QFont font(family);
    font.setBold(bold);
    painter->setFont(font);
    painter->drawText(0, 24, QStringLiteral("Aa"));
  }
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

}  // namespace decoding
