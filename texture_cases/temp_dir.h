#pragma once

#include <string>

// The whole content of a file; empty if it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh folder under /tmp, removed with everything in it at the end.
// With enter = true the process works inside it until the end.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  void Copy(const std::string& from, const std::string& name) const;

 private:
  std::string path_;
  std::string previous_;
};
