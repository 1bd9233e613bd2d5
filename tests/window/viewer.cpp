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

namespace {

// Each attempt goes into *child, and the last one stays there, ready or
// not, for its output.
bool Launch(const TempDir& dir, const RunOptions& options, std::unique_ptr<ChildProcess>* child, std::string* why) {
  ProcessOptions p;
  p.argv = options.prefix;
  p.argv.push_back(TWISTVIEW_BINARY);
  p.workdir = dir.path();
  p.setEnv = QuietEnv(dir);
  p.setEnv.insert(p.setEnv.end(), options.env.begin(), options.env.end());
  p.closeFds = options.closeFds;
  for (int attempt = 0; attempt < 4; ++attempt) {
    *child = std::make_unique<ChildProcess>(p);
    ChildProcess& c = **child;
    bool ready = false;
    if (!options.ready.empty()) {
      ready = c.WaitForOutput(options.ready, 20);
    } else {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ready && c.Running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ready = LitShare(ScreenRGB()) > 0.03;
      }
    }
    if (ready) return true;
    if (c.Running()) {
      *why = "not ready after 20 s; stderr: " + c.err();
      return false;
    }
    c.WaitExit(5);
    *why = "ended with status " + std::to_string(c.status()) + " before it was ready; stderr: " + c.err();
    // This machine's X connections now and then fail; with stderr closed
    // that shows only as SDL's start-up failure status.
    const std::string& err = c.err();
    // Classic SDL, asked for its X11 driver alone, says "No available video
    // device" when that connection fails.
    const bool flake = err.find("Couldn't open X11 display") != std::string::npos ||
                       err.find("No available video device") != std::string::npos ||
                       err.find("could not connect to display") != std::string::npos ||
                       (err.empty() && c.status() == 1);
    if (!flake) return false;
  }
  return false;
}

}  // namespace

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
  RunOptions options;
  options.env = std::move(env);
  options.prefix = std::move(prefix);
  std::string why;
  started_ = Launch(*dir_, options, &process_, &why);
}

std::unique_ptr<ChildProcess> StartViewer(const TempDir& dir, const RunOptions& options, std::string* why) {
  std::unique_ptr<ChildProcess> child;
  if (!Launch(dir, options, &child, why)) return nullptr;  // one still running is killed with it
  return child;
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

std::pair<std::string, std::string> Preload(const std::string& libs) {
  std::string preload = libs;
  if (const char* more = std::getenv("LD_PRELOAD")) preload += std::string(" ") + more;
  return {"LD_PRELOAD", preload};
}

std::vector<std::pair<std::string, std::string>> Observed(const std::string& log, const std::string& also) {
  return {Preload(also.empty() ? std::string(OBSERVER) : std::string(OBSERVER) + " " + also), {"OBSERVE_LOG", log}};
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

bool ManagerTakesRequests() {
  const std::string wm = WindowManager();
  return wm != "none" && wm != "weston";
}

unsigned long ViewerWindow(double seconds) { return FindWindow("twistview", seconds); }

bool RequestClose(unsigned long window) {
  if (ManagerTakesRequests()) return RunCommand({"wmctrl", "-i", "-c", std::to_string(window)}, 10) == 0;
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

bool WaitForTube(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (LitShare(ScreenRGB()) > 0.03) return true;
  }
  return false;
}
