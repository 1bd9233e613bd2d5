#include "process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "SDL.h"
#include "texture_decoder.h"
#include "window_system.h"

namespace {

const int kFatalSignals[] = {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The first fatal signal taken; the process ends by it whatever follows.
volatile sig_atomic_t gFatalSignal = 0;

// SDL's own handler of SIGTERM, its quit request; null if it has none.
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

}  // namespace

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number: fd
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::atexit(EndByPendingSignal);  // before the decoder's: runs after it is reaped
  StartTextureDecoder();
}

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
