#pragma once

#include <string>
#include <vector>

#include "process.h"

// An X server of this test program's own (Xvfb, 1024 x 768 x 24, no TCP);
// DISPLAY points at it while it lives.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// X clients on this machine now and then fail to connect to Xvfb (about 3%
// of connections opened right after another one closed); these retry.
// xdotool with the given arguments; true when it succeeded, its stdout in out.
bool XDo(const std::vector<std::string>& args, std::string* out = nullptr);
// The root window as raw RGB bytes, 3 per pixel, rows top to bottom.
std::string ScreenRGB();
bool SavePng(const std::string& path);
