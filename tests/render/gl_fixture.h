#pragma once

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <memory>

#include "headless_gl.h"
#include "temp_dir.h"

// A real Mesa GL context without a display, and a working folder of the
// test's own (InitGL reads "Texture.png" from the working folder).
class GLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gl_ = std::make_unique<HeadlessGL>(640, 480);
    ASSERT_TRUE(gl_->ok()) << gl_->error();
    dir_ = std::make_unique<TempDir>(true);
  }
  void TearDown() override {
    dir_.reset();
    gl_.reset();
  }
  void UseShippedTexture() { dir_->Copy(SHIPPED_TEXTURE, "Texture.png"); }
  const TempDir& dir() const { return *dir_; }

 private:
  std::unique_ptr<HeadlessGL> gl_;
  std::unique_ptr<TempDir> dir_;
};

inline GLint GetInt(GLenum name) {
  GLint v = 0;
  glGetIntegerv(name, &v);
  return v;
}
