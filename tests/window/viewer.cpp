#include "viewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <thread>

#include "SDL.h"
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

std::string SdlImplementation() {
  const SDL_version* v = SDL_Linked_Version();
  char text[64];
  // sdl12-compat reports 1.2.50 and later; classic SDL 1.2 ended at 1.2.15.
  std::snprintf(text, sizeof text, "%s 1.2.%d", v->patch >= 50 ? "sdl12-compat" : "classic SDL", v->patch);
  return text;
}

bool OnSdl12Compat() { return SDL_Linked_Version()->patch >= 50; }

std::string Cell() {
  const std::string wm = WindowManager();
  return SdlImplementation() + ", " + (wm == "none" ? std::string("no window manager") : wm);
}

std::vector<std::pair<std::string, std::string>> Observed(const std::string& log) {
  std::string preload = OBSERVER;
  if (const char* more = std::getenv("LD_PRELOAD")) preload += std::string(" ") + more;
  return {{"LD_PRELOAD", preload}, {"OBSERVE_LOG", log}};
}

std::vector<std::string> ObservedLines(const std::string& log, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

Rect WindowRect(unsigned long window) {
  std::string info;
  Rect r;
  if (RunCommand({"xwininfo", "-id", std::to_string(window)}, 10, &info) != 0) return r;
  auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  r.x = field("Absolute upper-left X:");
  r.y = field("Absolute upper-left Y:");
  r.w = field("Width:");
  r.h = field("Height:");
  return r;
}

Rect SettledRect(unsigned long window) {
  Rect r = WindowRect(window);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Rect again = WindowRect(window);
    if (again.x == r.x && again.y == r.y && again.w == r.w && again.h == r.h) break;
    r = again;
  }
  return r;
}

bool PointerAt(int x, int y) {
  std::string out;
  int px = -1, py = -1;
  return XDo({"getmouselocation"}, &out) && std::sscanf(out.c_str(), "x:%d y:%d", &px, &py) == 2 && px == x &&
         py == y;
}

bool ClickAt(int x, int y) {
  // Under weston the compositor's own pointer events now and then put the
  // X pointer back where it was: move again until it stays.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int step = 5; step >= 0; --step) {
      if (!XDo({"mousemove", std::to_string(x - 3 * step), std::to_string(y - 3 * step)})) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (PointerAt(x, y)) break;
  }
  return XDo({"click", "1"});
}

bool ClickOk(unsigned long box) {
  const Rect r = SettledRect(box);
  // The box's one button sits in its bottom-right corner.
  return r.w > 0 && ClickAt(r.x + r.w - 51, r.y + r.h - 23);
}

unsigned long ViewerWindow(double seconds) { return FindWindow("twistview", seconds); }

bool RequestClose(unsigned long window) {
  if (WindowManager() == "openbox") return RunCommand({"wmctrl", "-i", "-c", std::to_string(window)}, 10) == 0;
  return RunCommand({WM_DELETE, std::to_string(window)}, 10) == 0;
}

bool WaitForFocus(unsigned long window, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    if (XDo({"getwindowfocus"}, &out) && std::strtoul(out.c_str(), nullptr, 10) == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}
