/*
 * Makes a scratch folder, fills it with files and deletes it, the destructor first restoring any
 * working directory the constructor left.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir(bool enter) {
  char tmpl[] = "/tmp/twistview-test-XXXXXX";
  // mkdtemp fills in the X's in place, so path_ is taken from tmpl only afterwards.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (enter) {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Empty unless the constructor entered the folder; ec keeps a failure from throwing out of the
  // destructor.
  if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(File(name), std::ios::binary);
  out << bytes;
}

void TempDir::Copy(const std::string& from, const std::string& name) const {
  // Unlike Write, a failure here throws.
  std::filesystem::copy_file(from, File(name), std::filesystem::copy_options::overwrite_existing);
}
