#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "viewer.h"
#include "xvfb.h"

namespace {

// A short real run under memcheck: start, frames, the box opened and closed,
// Escape. No invalid access, and no block lost that the toolkit, SDL or the
// driver does not own (those are named in tests/valgrind.supp).
TEST(Memcheck, ShortRunWithTheBoxHasNoInvalidAccessAndNoLeakOfItsOwn) {
  ViewerOptions options;
  options.wrapper = {"valgrind",
                     "--error-exitcode=1",
                     "--leak-check=full",
                     "--errors-for-leak-kinds=definite",
                     "--show-leak-kinds=definite",
                     "--child-silent-after-fork=yes",
                     "--num-callers=40",
                     "--suppressions=" VALGRIND_SUPPRESSIONS};
  options.env = {{"LD_PRELOAD", KEEP_LOADED}};  // so leaks name the library they come from
  options.readySeconds = 120;
  Viewer p(Viewer::Texture::Shipped, options);
  ASSERT_TRUE(p.started()) << p.why();
  ASSERT_TRUE(p.WaitForOutput("QImage loaded 256 256 \n", 1)) << p.err();
  ASSERT_TRUE(WaitForTube(120)) << "no frame drawn";

  ASSERT_TRUE(XDo({"key", "space"}));
  const unsigned long box = FindWindow("asdfads", 120);
  ASSERT_NE(box, 0u) << "no box";
  ASSERT_TRUE(WaitForFocus(box, 120)) << "the box never got the keyboard";
  ASSERT_TRUE(XDo({"key", "Return"}));
  ASSERT_TRUE(WindowGone("asdfads", 120));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(p.WaitExit(240)) << "did not end under valgrind";
  EXPECT_EQ(p.status(), 0) << p.err();
  EXPECT_NE(p.err().find("ERROR SUMMARY: 0 errors"), std::string::npos) << p.err();
}

}  // namespace
