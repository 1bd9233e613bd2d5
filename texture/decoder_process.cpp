// The decoder process: this program again, in the decoder role
// (RunTextureDecoderIfAsked), which takes the viewer's requests and starts
// a fresh worker for each.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "decode_worker.h"
#include "decoder_protocol.h"
#include "texture_decoder.h"

namespace {

using decoding::CloseQuietly;
using decoding::kDecode;
using decoding::kFinish;
using decoding::kMaxErrorLog;
using decoding::OpenFontFiles;
using decoding::ReceiveRequest;
using decoding::Request;
using decoding::RunWorker;
using decoding::SendReply;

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

// Whether this process was started as a decoder by the viewer the
// variable names: the descriptor is one end of a SOCK_SEQPACKET pair that
// viewer made (the pair's peer credentials are its maker's, and stay so
// once it has ended).
bool StartedAsDecoder(int control, pid_t viewer) {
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

}  // namespace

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
  // this program then runs as it was asked to. A decoder whose viewer has
  // ended already (a quit request just as it started the decoder) is one,
  // and ends in ServeAsDecoder: running on as a viewer of its own would
  // leave a second one on the screen.
  if (valid && StartedAsDecoder(control, static_cast<pid_t>(viewer)))
    ServeAsDecoder(control, static_cast<pid_t>(viewer));
}
