#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "viewer.h"
#include "xvfb.h"

namespace {

// Every test program gets a desktop of its own (an Xvfb, and the window
// manager TWISTVIEW_TEST_WM names), so tests may run side by side without
// sharing keyboard, focus or screen.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    desktop_ = std::make_unique<TestDesktop>();
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    std::printf("desktop: %s, window manager: %s\n", SdlImplementation().c_str(), WindowManager().c_str());
  }
  void TearDown() override {
    // A manager that went down mid-run took the desktop with it: what
    // failed after that says little about the viewer.
    const std::string end = WindowManagerEnd();
    if (!end.empty()) std::printf("the window manager went down during the run: %s\n", end.c_str());
    desktop_.reset();
  }

 private:
  std::unique_ptr<TestDesktop> desktop_;
};

}  // namespace

// The cell a run belongs to comes as arguments:
//   --desktop-wm=NAME          the window manager (TWISTVIEW_TEST_WM)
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
  ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);
  return RUN_ALL_TESTS();
}
