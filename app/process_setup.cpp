#include "process_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SDL.h"
#include "texture_decoder.h"
#include "window_system.h"

namespace {

const int kFatalSignals[] = {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The first fatal signal taken; the process ends by it whatever follows.
volatile sig_atomic_t gFatalSignal = 0;

// A quit request: SIGTERM, SIGINT, or a quit seen while a load waited.
volatile sig_atomic_t gQuitRequested = 0;

void OnQuitRequest(int) { gQuitRequested = 1; }

// The handler of SIGTERM, a quit request; null if there is none.
void (*gSdlQuitRequest)(int) = nullptr;

[[noreturn]] void EndBy(int sig) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  kill(getpid(), sig);  // should this thread still be running
  _exit(128 + sig);
}

void OnWatchdog(int) { EndBy(gFatalSignal); }

void ArmWatchdog(unsigned seconds) {
  struct sigaction watchdog = {};
  watchdog.sa_handler = OnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  watchdog.sa_flags = SA_NODEFER;
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(seconds);
}

// At exit after a fatal signal that the event loop was left to act on.
void EndByPendingSignal() {
  if (gFatalSignal != 0) EndBy(gFatalSignal);
}

// SA_RESETHAND: the same signal again (SDL_Quit faulting in turn) meets the
// default action at once; SA_NODEFER: it is not held back while we run.
void OnFatal(int sig, siginfo_t* info, void*) {
  int first = 0;
  if (!__atomic_compare_exchange_n(&gFatalSignal, &first, sig, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    EndBy(first);  // another fatal signal while shutting down: end by the first
  // Sent by another process (kill, a terminal's Ctrl+\): nothing here is
  // broken, but the interrupted code may hold Xlib's lock, and SDL_Quit from
  // here would wait on it for good (it does, more often than not, while a
  // frame is being swapped). So ask the loop to quit the way SIGTERM does;
  // SDL shuts down outside any handler and the exit ends by this signal.
  // If the loop does not get there (a box is up), the alarm ends it.
  const bool fromOutside = info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
  if (fromOutside && gSdlQuitRequest != nullptr) {
    ArmWatchdog(2);
    gSdlQuitRequest(SIGTERM);
    return;
  }
  // A fault of this process: it must not return. SDL_Quit gives a monitor
  // its video mode back, if it can; the alarm ends a wait on a lock.
  ArmWatchdog(1);
  SDL_Quit();
  EndBy(sig);
}

// The starter's signal state is not ours to keep: a launcher that blocked
// every signal would leave SIGTERM waiting for good, one that ignored
// SIGCHLD would have our children reaped before we could wait for them.
// SIGINT, SIGQUIT and SIGHUP stay ignored where the starter chose so (a
// shell's background job, nohup).
//
// SIGTERM and SIGINT are quit requests from the first moment: SDL would
// turn them into one only once SDL_Init has run, and until then their
// default action would end the viewer by the signal. SDL leaves a handler that
// is already there in place (classic SDL 1.2 and SDL 2 both install theirs
// only over SIG_DFL), so the loop reads this one. The handlers go in
// before the mask is emptied: a request the starter held back is not lost.
void CleanSignalState() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
  struct sigaction old;
  if (sigaction(SIGALRM, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(SIGALRM, &action, nullptr);
  struct sigaction quit = {};
  quit.sa_handler = OnQuitRequest;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) {
    if (sig == SIGINT && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &quit, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Address space reserved but never used: glibc gives each thread that
// allocates an arena of its own (64 MB reserved, up to 8 per core) and each
// thread a stack of RLIMIT_STACK (8 MB). Two arenas and 1 MB stacks keep a
// viewer at rest within a 1 GB limit (ulimit -v) with room for the decode.
const int kMallocArenas = 2;
const size_t kThreadStack = 1 << 20;

void ReduceReservations() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kThreadStack) {
      pthread_attr_setstacksize(&attr, kThreadStack);
      pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
  }
}

// Threads (and processes) of the real user, all counted against its
// RLIMIT_NPROC, from /proc.
long TasksOfUser(uid_t uid) {
  long tasks = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/status";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    long threads = 0;
    bool mine = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long real = 0;
      if (std::sscanf(line, "Uid: %lu", &real) == 1) mine = real == uid;
      std::sscanf(line, "Threads: %ld", &threads);
    }
    std::fclose(f);
    if (mine) tasks += std::max(threads, 1L);
  }
  closedir(d);
  return tasks;
}

// Threads and processes the viewer starts besides its main thread and the
// GL driver's rasterizer threads: the toolkit's and the driver's other
// thread, the decoder, its worker and the worker's one pool thread, and
// two to spare for short-lived ones.
const long kOwnTasks = 7;

// llvmpipe starts one rasterizer thread per core, and under a process limit
// (ulimit -u) that leaves too little room the first frame would wait for
// good on a thread that never starts. Mesa takes the count from LP_NUM_THREADS
// (0: rasterize on the calling thread): give it what the limit leaves, or
// end, naming the limit, when not even the viewer's own tasks fit. Root is
// not held to the limit. 0, or the exit status.
int FitThreadsToProcessLimit() {
  rlimit nproc;
  if (getrlimit(RLIMIT_NPROC, &nproc) != 0 || nproc.rlim_cur == RLIM_INFINITY || geteuid() == 0) return 0;
  const long limit = static_cast<long>(nproc.rlim_cur);
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  // No user has more threads than the whole system: when even those leave
  // room for all the viewer's, the scan of every process is not needed.
  long all = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%*f %*f %*f %*d/%ld", &all) != 1) all = -1;
    std::fclose(f);
  }
  if (all >= 0 && limit - all >= kOwnTasks + 2 * cores) return 0;
  const long tasks = TasksOfUser(getuid());
  if (tasks < 0) return 0;
  const long room = limit - tasks;
  if (room < kOwnTasks) {
    std::fprintf(stderr,
                 "Unable to create OpenGL screen: the process limit (ulimit -u %ld) leaves room for %ld more "
                 "threads of this user; the viewer needs %ld\n",
                 limit, std::max(room, 0L), kOwnTasks);
    return 2;
  }
  if (std::getenv("LP_NUM_THREADS") == nullptr) {
    // Each rasterizer thread comes with a second thread of the driver's.
    const long threads = std::min(cores, (room - kOwnTasks) / 2);
    if (threads < cores) setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  }
  return 0;
}

// The least address space the viewer is let run in (ulimit -v). With the
// reductions above it runs textured from 350 MB on classic SDL and 325 MB
// on sdl12-compat over SDL 2.26 (Debian 12); over SDL 2.32 with Mesa 25
// (Debian 13) it reserves 420 to 451 MB at start (1 to 15 cores), and at
// 400 MB the toolkit's platform plug-in at times fails to load or an
// allocation fails (std::bad_alloc), both an abort. Below the least, where
// SDL cannot open the display or the toolkit aborts, the run ends at once
// with a message instead.
const rlim_t kLeastAddressSpace = 512ull << 20;

int CheckAddressSpaceLimit() {
  rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY || as.rlim_cur >= kLeastAddressSpace) return 0;
  std::fprintf(stderr,
               "Unable to create OpenGL screen: the address-space limit (ulimit -v %llu) is below the %llu kB "
               "the viewer needs\n",
               static_cast<unsigned long long>(as.rlim_cur >> 10),
               static_cast<unsigned long long>(kLeastAddressSpace >> 10));
  return 2;
}

// The least descriptor limit (ulimit -n) the viewer is let run in. It holds
// 14 descriptors at rest here, the box up or not, and a load takes two
// more for a while; below 14 a load failed ("Too many open files"), below
// 10 GLib ended the process by SIGTRAP ("Creating pipes for GWakeup"),
// and SDL's reasons below that named no limit ("No available video
// device"). Twice what it holds leaves room for the toolkit's and the
// driver's own.
const rlim_t kLeastDescriptors = 32;

int CheckDescriptorLimit() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= kLeastDescriptors)
    return 0;
  std::fprintf(stderr,
               "Unable to create OpenGL screen: the descriptor limit (ulimit -n %llu) is below the %llu open files "
               "the viewer needs\n",
               static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(kLeastDescriptors));
  return 2;
}

}  // namespace

void PrepareProcess() {
  CleanSignalState();          // first: a quit request may come at any moment
  RunTextureDecoderIfAsked();  // in the decoder role, this never returns
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number: fd
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  ReduceReservations();
  if (const int status = FitThreadsToProcessLimit()) std::exit(status);
  if (const int status = CheckAddressSpaceLimit()) std::exit(status);
  if (const int status = CheckDescriptorLimit()) std::exit(status);
  std::atexit(EndByPendingSignal);  // before the decoder's: runs after it is reaped
  StartTextureDecoder();
}

bool QuitRequested() { return gQuitRequested != 0; }

void RequestQuit() { gQuitRequested = 1; }

void InstallFatalSignalHandlers() {
  // Classic SDL 1.2 switches a monitor's mode for full screen and installs a
  // handler ("parachute") that calls SDL_Quit to undo it, with no bound on
  // how long that takes. sdl12-compat installs none and switches no mode:
  // it scales to the desktop's, and the default actions end it at once.
  if (!IsClassicSdl()) return;
  struct sigaction quit;
  if (sigaction(SIGTERM, nullptr, &quit) == 0 && !(quit.sa_flags & SA_SIGINFO) && quit.sa_handler != SIG_DFL &&
      quit.sa_handler != SIG_IGN)
    gSdlQuitRequest = quit.sa_handler;
  struct sigaction action = {};
  action.sa_sigaction = OnFatal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  for (int sig : kFatalSignals) {
    // A signal its starter chose to ignore (SIGQUIT for a shell's background
    // job) stays ignored, as SDL leaves it too.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

namespace {

bool gRuntimeFolderLent = false;

}  // namespace

void LendRuntimeFolderToToolkit() {
  if (std::getenv("XDG_RUNTIME_DIR") != nullptr) return;
  const std::string folder = ToolkitRuntimeFolder();
  if (folder.empty()) return;
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  gRuntimeFolderLent = true;
}

void TakeBackRuntimeFolder() {
  if (gRuntimeFolderLent) unsetenv("XDG_RUNTIME_DIR");
  gRuntimeFolderLent = false;
}
