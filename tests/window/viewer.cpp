#include "viewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "xvfb.h"

std::vector<std::pair<std::string, std::string>> QuietEnv(const TempDir& dir) {
  const std::string runtime = dir.path() + "/runtime";
  mkdir(runtime.c_str(), 0700);
  return {{"XDG_RUNTIME_DIR", runtime}};
}

Viewer::Viewer(Texture texture, std::vector<std::pair<std::string, std::string>> env,
               std::vector<std::string> prefix)
    : dir_(std::make_unique<TempDir>()) {
  if (texture == Texture::Shipped) dir_->Copy(SHIPPED_TEXTURE, "Texture.png");
  Start(std::move(env), std::move(prefix));
}

Viewer::Viewer(std::unique_ptr<TempDir> dir, std::vector<std::pair<std::string, std::string>> env)
    : dir_(std::move(dir)) {
  Start(std::move(env));
}

void Viewer::Start(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> prefix) {
  ProcessOptions options;
  options.argv = prefix;
  options.argv.push_back(TWISTVIEW_BINARY);
  options.workdir = dir_->path();
  options.setEnv = QuietEnv(*dir_);
  options.setEnv.insert(options.setEnv.end(), env.begin(), env.end());
  for (int attempt = 0; attempt < 4; ++attempt) {
    process_ = std::make_unique<ChildProcess>(options);
    if (process_->WaitForOutput("QImage loaded", 20)) {
      started_ = true;
      return;
    }
    process_->WaitExit(5);
    const std::string& err = process_->err();
    const bool flake = err.find("Couldn't open X11 display") != std::string::npos ||
                       err.find("could not connect to display") != std::string::npos;
    if (!flake) return;
  }
}

double LitShare(const std::string& rgb) {
  if (rgb.empty()) return 0.0;
  size_t lit = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int sum = static_cast<unsigned char>(rgb[i]) + static_cast<unsigned char>(rgb[i + 1]) +
                    static_cast<unsigned char>(rgb[i + 2]);
    if (sum > 30) ++lit;
  }
  return static_cast<double>(lit) / (rgb.size() / 3);
}

double ChangedShare(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  size_t changed = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3)
    if (a.compare(i, 3, b, i, 3) != 0) ++changed;
  return static_cast<double>(changed) / (a.size() / 3);
}

unsigned long FindWindow(const std::string& title, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    if (XDo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out) && !out.empty())
      return std::strtoul(out.c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

bool WindowGone(const std::string& title, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    if (!XDo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out) || out.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}
