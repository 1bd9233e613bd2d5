#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "xvfb.h"

namespace {

// Every test program gets an X server of its own, so tests may run side by
// side without sharing keyboard, focus or screen.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>();
    ASSERT_TRUE(server_->ok()) << "could not start Xvfb";
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<Xvfb> server_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
  return RUN_ALL_TESTS();
}
