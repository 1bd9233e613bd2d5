#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "viewer.h"
#include "xvfb.h"

namespace {

// How the window manager ended during the run, or while it was started
// ("" while it ran to the end).
std::string gManagerEnd;

// The tests this run was asked for, as its filter names them.
std::string Tests() {
  const std::string filter = ::testing::GTEST_FLAG(filter);
  return filter.empty() ? "*" : filter;
}

// One line for each crash of a manager, in the build's
// manager-crashes.log, which scripts/test sums up after the suite.
void RecordCrash(const std::string& version, bool again) {
  std::ofstream(MANAGER_CRASH_LOG, std::ios::app)
      << SdlImplementation() << "/" << WindowManager() << "/" << Tests() << ": " << gManagerEnd << " (" << version
      << ")" << (again ? ", again on a fresh one" : "") << "\n";
}

const char kRetried[] = "TWISTVIEW_TEST_MANAGER_RETRY";

// What a run ends with once its manager crashed (by a signal; a manager
// that exits by itself is the test's to judge). A run that passed anyway
// stands. One that failed runs once more on a fresh manager; failing again
// with the manager crashed again, it is the manager's fault only if a plain
// client crashes a fresh one too, and is then reported skipped, naming the
// manager. Otherwise the failure stands as the viewer's.
// The plain clients, each on up to three fresh managers (a crash that
// comes in one start of twenty, as weston 14's under load, seldom shows
// on the first): an X client that grabs and confines the pointer as SDL
// does, and the plainest full-screen SDL 1.2 OpenGL program on the cell's
// SDL, which is how the viewer starts.
struct PlainClient {
  const char* name;
  const char* path;
  const char* does;
};
const PlainClient kPlainClients[] = {
    {"grab_confine", GRAB_CONFINE, "grabs and confines the pointer as SDL does"},
    {"plain_gl_fullscreen", PLAIN_GL_FULLSCREEN, "sets a full-screen SDL 1.2 OpenGL mode and swaps"},
};

const PlainClient* PlainClientThatCrashesAFreshManager() {
  for (const PlainClient& client : kPlainClients)
    for (int attempt = 0; attempt < 3; ++attempt)
      if (CrashesAFreshManager({client.path})) return &client;
  return nullptr;
}

int AfterAManagerCrash(int result, std::vector<char*>& argv) {
  if (gManagerEnd.find(" by signal ") == std::string::npos) return result;
  const bool again = std::getenv(kRetried) != nullptr;
  const std::string version = WindowManagerVersion();
  RecordCrash(version, again);
  if (result == 0) return 0;
  if (!again) {
    std::printf("%s (%s) crashed and the run failed: running it once more on a fresh one\n", gManagerEnd.c_str(),
                version.c_str());
    std::fflush(stdout);
    setenv(kRetried, "1", 1);
    execv("/proc/self/exe", argv.data());
    std::perror("execv /proc/self/exe");
    return result;
  }
  const PlainClient* plain = PlainClientThatCrashesAFreshManager();
  if (plain == nullptr) {
    std::printf(
        "%s (%s) crashed on both runs, and neither plain client (grab_confine, plain_gl_fullscreen) crashes a "
        "fresh one in three tries each: the failure stands as the viewer's\n",
        gManagerEnd.c_str(), version.c_str());
    return result;
  }
  // CTest reads this as the test's skip (gtest_discover_tests'
  // SKIP_REGULAR_EXPRESSION).
  std::printf(
      "[  SKIPPED ] %s: %s (%s) crashed on two runs, and a plain client that %s (%s) crashes a fresh one too: "
      "the manager's fault, not the viewer's\n",
      Tests().c_str(), gManagerEnd.c_str(), version.c_str(), plain->does, plain->name);
  return 0;
}

}  // namespace

// The cell a run belongs to comes as arguments:
//   --desktop-wm=NAME          the window manager (TWISTVIEW_TEST_WM)
//   --desktop-monitors=2       a screen of two monitors (TWISTVIEW_TEST_MONITORS)
//   --desktop-server=xorg-dummy  Xorg's dummy driver, not Xvfb (TWISTVIEW_TEST_SERVER)
//   --sdl-library-dir=DIR      run on the SDL 1.2 in DIR: the program starts
//                              itself again with DIR first on the library
//                              path, so it and every viewer it starts load it
int main(int argc, char** argv) {
  std::vector<char*> original(argv, argv + argc);
  original.push_back(nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--desktop-wm=", 0) == 0) setenv("TWISTVIEW_TEST_WM", arg.c_str() + 13, 1);
    if (arg.rfind("--desktop-monitors=", 0) == 0) setenv("TWISTVIEW_TEST_MONITORS", arg.c_str() + 19, 1);
    if (arg.rfind("--desktop-server=", 0) == 0) setenv("TWISTVIEW_TEST_SERVER", arg.c_str() + 17, 1);
    if (arg.rfind("--sdl-library-dir=", 0) == 0) {
      const std::string dir = arg.substr(18);
      const char* path = std::getenv("LD_LIBRARY_PATH");
      if (path == nullptr || std::string(path).rfind(dir, 0) != 0) {
        const std::string value = path != nullptr && *path != '\0' ? dir + ":" + path : dir;
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
        execv("/proc/self/exe", original.data());
        std::perror("execv /proc/self/exe");
        return 1;
      }
    }
  }
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Every test program gets a desktop of its own (an Xvfb, and the window
  // manager TWISTVIEW_TEST_WM names), so tests may run side by side without
  // sharing keyboard, focus or screen. One that does not come up fails the
  // run before any test: a failed global set-up in gtest marks every test
  // "[  SKIPPED ]", which CTest would count as skipped.
  auto desktop = std::make_unique<TestDesktop>();
  if (!desktop->ok()) {
    std::printf("the desktop did not come up: %s\n", desktop->error().c_str());
    gManagerEnd = desktop->managerEnd();
    desktop.reset();
    return AfterAManagerCrash(1, original);
  }
  std::printf("desktop: %s, window manager: %s%s\n", SdlImplementation().c_str(), WindowManager().c_str(),
              TestMonitors() == 2 ? (OnXorgDummy() ? ", two outputs of Xorg's dummy" : ", two monitors") : "");
  const int result = RUN_ALL_TESTS();
  // A manager that went down mid-run took the desktop with it: what failed
  // after that says little about the viewer.
  gManagerEnd = WindowManagerEnd();
  if (!gManagerEnd.empty()) std::printf("the window manager went down during the run: %s\n", gManagerEnd.c_str());
  desktop.reset();
  return AfterAManagerCrash(result, original);
}
