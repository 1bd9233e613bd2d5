#include "worker_sandbox.h"

#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decode_limits.h"

namespace {

// What a trapped call was after, for the reason text.
enum class Aim { OpenFile, RunProgram, Socket };

struct TrappedCall {
  const char* name;
  Aim aim;
  int pathArgument;  // which argument holds the path; -1: none
};

// Calls that fail and are written down (SIGSYS, handled below).
const TrappedCall kTrapped[] = {
    {"open", Aim::OpenFile, 0},
    {"openat", Aim::OpenFile, 1},
    {"openat2", Aim::OpenFile, 1},
    {"creat", Aim::OpenFile, 0},
    {"open_by_handle_at", Aim::OpenFile, -1},
    {"execve", Aim::RunProgram, 0},
    {"execveat", Aim::RunProgram, 1},
    {"socket", Aim::Socket, -1},
    {"socketpair", Aim::Socket, -1},
    {"connect", Aim::Socket, -1},
    {"bind", Aim::Socket, -1},
    {"listen", Aim::Socket, -1},
    {"accept", Aim::Socket, -1},
    {"accept4", Aim::Socket, -1},
};
const size_t kTrappedCount = sizeof kTrapped / sizeof kTrapped[0];
int gTrappedNumbers[kTrappedCount];

// Calls that just fail: the rest of what could reach past the file, another
// process or the file system, and io_uring, which opens files and sockets
// without the calls above.
const struct {
  const char* name;
  int err;
} kRefused[] = {
    {"io_uring_setup", ENOSYS},
    {"io_uring_enter", ENOSYS},
    {"io_uring_register", ENOSYS},
    {"ptrace", EPERM},
    {"process_vm_readv", EPERM},
    {"process_vm_writev", EPERM},
    {"pidfd_open", EPERM},
    {"pidfd_getfd", EPERM},
    {"pidfd_send_signal", EPERM},
    {"name_to_handle_at", EACCES},
    {"mknod", EACCES},
    {"mknodat", EACCES},
    {"link", EACCES},
    {"linkat", EACCES},
    {"symlink", EACCES},
    {"symlinkat", EACCES},
    {"unlink", EACCES},
    {"unlinkat", EACCES},
    {"rename", EACCES},
    {"renameat", EACCES},
    {"renameat2", EACCES},
    {"mkdir", EACCES},
    {"mkdirat", EACCES},
    {"rmdir", EACCES},
    {"truncate", EACCES},
    {"chmod", EACCES},
    {"fchmodat", EACCES},
    {"chown", EACCES},
    {"lchown", EACCES},
    {"fchownat", EACCES},
    {"inotify_add_watch", EACCES},
    {"fanotify_init", EPERM},
    {"mount", EPERM},
    {"umount2", EPERM},
    {"chroot", EPERM},
    {"setns", EPERM},
    {"unshare", EPERM},
    {"bpf", EPERM},
    {"perf_event_open", EPERM},
    {"keyctl", EPERM},
    {"add_key", EPERM},
    {"request_key", EPERM},
    {"kexec_load", EPERM},
    {"init_module", EPERM},
    {"finit_module", EPERM},
};

char gReason[512];
volatile sig_atomic_t gForbidden = 0;
void (*gOnTimeUp)(const char*) = nullptr;

void Append(char* to, size_t size, const char* text) {
  size_t at = std::strlen(to);
  while (*text != '\0' && at + 1 < size) to[at++] = *text++;
  to[at] = '\0';
}

// The reason, built without allocating: this runs in a signal handler.
void WriteDown(const TrappedCall& call, const char* path) {
  gReason[0] = '\0';
  switch (call.aim) {
    case Aim::OpenFile:
      Append(gReason, sizeof gReason, "the reader tried to open another file");
      break;
    case Aim::RunProgram:
      Append(gReason, sizeof gReason, "the reader tried to run a program");
      break;
    case Aim::Socket:
      Append(gReason, sizeof gReason, "the reader tried to use a socket (");
      Append(gReason, sizeof gReason, call.name);
      Append(gReason, sizeof gReason, ")");
      break;
  }
  if (path != nullptr) {
    char quoted[300] = " (\"";
    size_t at = std::strlen(quoted);
    for (size_t i = 0; path[i] != '\0' && at + 4 < sizeof quoted; ++i)
      quoted[at++] = (path[i] >= 32 && path[i] < 127) ? path[i] : '?';
    quoted[at] = '\0';
    Append(quoted, sizeof quoted, "\")");
    Append(gReason, sizeof gReason, quoted);
  }
}

#if defined(__x86_64__)
unsigned long long Argument(const ucontext_t* uc, int i) {
  static const int regs[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
  return static_cast<unsigned long long>(uc->uc_mcontext.gregs[regs[i]]);
}
void SetResult(ucontext_t* uc, long value) { uc->uc_mcontext.gregs[REG_RAX] = value; }
const bool kCanTrap = true;
#elif defined(__aarch64__)
unsigned long long Argument(const ucontext_t* uc, int i) { return uc->uc_mcontext.regs[i]; }
void SetResult(ucontext_t* uc, long value) { uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(value); }
const bool kCanTrap = true;
#else
// Elsewhere the calls just fail; the reason cannot name them.
unsigned long long Argument(const ucontext_t*, int) { return 0; }
void SetResult(ucontext_t*, long) {}
const bool kCanTrap = false;
#endif

// Calls that fail like any other, but that the C library and the readers'
// own libraries make for themselves and get past, so they are no reason to
// refuse the picture: opens of system files (the processor count under
// /sys, user and group names from /etc/passwd, libheif 1.15's look for a
// plug-in folder under /usr/lib, the time zone) and local sockets (the
// name-service cache, D-Bus). Whatever else a reader reaches for (the
// user's files, a device, a relative name, a network socket) refuses it.
bool IsHarmlessProbe(const TrappedCall& call, const char* path, unsigned long long firstArgument) {
  if (call.aim == Aim::Socket) return std::strcmp(call.name, "socket") == 0 && firstArgument == AF_UNIX;
  if (call.aim != Aim::OpenFile || path == nullptr) return false;
  for (const char* system : {"/etc/", "/proc/", "/sys/", "/usr/"})
    if (std::strncmp(path, system, std::strlen(system)) == 0) return true;
  return false;
}

void OnTrappedCall(int, siginfo_t* info, void* context) {
  const int saved = errno;
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  for (size_t i = 0; i < kTrappedCount; ++i) {
    if (gTrappedNumbers[i] != info->si_syscall) continue;
    const int arg = kTrapped[i].pathArgument;
    const char* path = arg >= 0 ? reinterpret_cast<const char*>(Argument(uc, arg)) : nullptr;
    if (!gForbidden && !IsHarmlessProbe(kTrapped[i], path, Argument(uc, 0))) {
      WriteDown(kTrapped[i], path);
      gForbidden = 1;
      alarm(kForbiddenCallGraceSeconds);
    }
    break;
  }
  SetResult(uc, -EACCES);
  errno = saved;
}

void OnTimeUp(int) {
  if (gOnTimeUp != nullptr) gOnTimeUp(gReason);
  _exit(1);
}

// A second wall, where the kernel has Landlock (Linux 5.13 and up): a
// ruleset that handles every file-system right the kernel knows and grants
// none, so that no path opens even through a call the filter above lets
// by. Without Landlock the filter stands alone.
void RestrictFileSystem() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return;
  landlock_ruleset_attr attr = {};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // Rights of later versions, by their bit (the build's header may predate
  // them): REFER (2), TRUNCATE (3).
  if (abi >= 2) attr.handled_access_fs |= 1ull << 13;
  if (abi >= 3) attr.handled_access_fs |= 1ull << 14;
  // The size of the first version's attributes, which every kernel takes.
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0);
  if (ruleset < 0) return;
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(static_cast<int>(ruleset));
}

}  // namespace

std::string ConfineWorker(void (*onTimeUp)(const char* reason)) {
  gOnTimeUp = onTimeUp;
  if (kCanTrap) {
    struct sigaction action = {};
    action.sa_sigaction = OnTrappedCall;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    struct sigaction alarmAction = {};
    alarmAction.sa_handler = OnTimeUp;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
  }
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  RestrictFileSystem();

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return "seccomp is not available";
  std::string failed;
  const uint32_t trap = kCanTrap ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EACCES);
  for (size_t i = 0; i < kTrappedCount; ++i) {
    gTrappedNumbers[i] = seccomp_syscall_resolve_name(kTrapped[i].name);
    // A call this architecture does not have (open on arm64) needs no rule.
    if (gTrappedNumbers[i] == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(ctx, trap, gTrappedNumbers[i], 0) != 0 && gTrappedNumbers[i] >= 0) failed = kTrapped[i].name;
  }
  for (const auto& call : kRefused) {
    const int number = seccomp_syscall_resolve_name(call.name);
    if (number == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(call.err), number, 0) != 0 && number >= 0) failed = call.name;
  }
  // Signals only to itself (abort and raise send them that way).
  const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
  for (const char* name : {"kill", "tgkill"}) {
    const int number = seccomp_syscall_resolve_name(name);
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), number, 1, SCMP_A0(SCMP_CMP_NE, self)) != 0) failed = name;
  }
  if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), seccomp_syscall_resolve_name("tkill"), 0) != 0) failed = "tkill";
  if (!failed.empty()) {
    seccomp_release(ctx);
    return "the filter takes no rule for " + failed;
  }
  const int loaded = seccomp_load(ctx);
  seccomp_release(ctx);
  if (loaded != 0) return std::string("seccomp_load: ") + std::strerror(-loaded);
  return std::string();
}

const char* ForbiddenCallReason() { return gForbidden ? gReason : nullptr; }

void EndForbiddenCallGrace() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
