#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace {

const char kEntry[] = "share/applications/org.twistview.twistview.desktop";

// The value of key in the entry's [Desktop Entry] group, with the escapes
// of a string value undone; empty when it is not there.
std::string EntryValue(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value;
    for (size_t i = key.size() + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      const char c = line[++i];
      value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return value;
  }
  return "";
}

// An Exec value as a launcher splits it: blanks part the arguments, double
// quotes hold them together, a backslash in quotes escapes ", `, $ and \,
// and %% is a %. (The entry has no field codes.)
std::vector<std::string> ExecArguments(const std::string& exec) {
  std::vector<std::string> argv;
  std::string arg;
  bool quoted = false, any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      arg += exec[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && c == ' ') {
      if (any || !arg.empty()) argv.push_back(arg);
      arg.clear();
      any = false;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      arg += exec[++i];
    } else {
      arg += c;
    }
  }
  if (any || !arg.empty()) argv.push_back(arg);
  return argv;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A menu entry naming the prefix given at configure time (/usr/local)
// never starts from an install with --prefix ~/.local ("Failed to change
// to directory"), and a manual page naming it points elsewhere.
// Installed into any prefix, directly or staged under DESTDIR as a
// package build does, or given relative to the folder the install runs
// in, the entry starts the viewer beside the shipped picture.
TEST(Install, TheMenuEntryStartsTheTexturedViewerInAnyPrefix) {
  const struct {
    const char* name;
    const char* prefix;  // under the test's folder
    bool staged;         // through DESTDIR, then moved into place
    bool relative;       // given relative to the folder cmake runs in
  } cases[] = {
      {"a plain prefix", "local", false, false},
      {"a prefix with blanks, quotes, $ and %", "my \"apps\" $HOME 100%", false, false},
      {"staged under DESTDIR", "usr", true, false},
      {"a relative prefix", "relative", false, true},
  };
  TestDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string prefix = dir.File(c.prefix);
    std::vector<std::string> install = {
        "env",      "--chdir=" + dir.path(),       CMAKE_COMMAND, "--install", BUILD_DIR,
        "--prefix", c.relative ? c.prefix : prefix};
    if (c.staged) install.insert(install.begin() + 1, "DESTDIR=" + dir.File("stage"));
    std::string out, err;
    ASSERT_EQ(RunCommand(install, 120, &out, &err), 0) << out << err;
    if (c.staged) {
      ASSERT_EQ(std::rename((dir.File("stage") + prefix).c_str(), prefix.c_str()), 0);
    }

    // Every file it wrote is in the manifest that an uninstall reads.
    std::string found;
    ASSERT_EQ(RunCommand({"find", prefix, "-type", "f"}, 30, &found), 0);
    const std::vector<std::string> manifest = Lines(ReadFile(std::string(BUILD_DIR) + "/install_manifest.txt"));
    for (const std::string& file : Lines(found)) {
      EXPECT_NE(std::find(manifest.begin(), manifest.end(), file), manifest.end())
          << file << " is not in install_manifest.txt";
    }

    const std::string entry = ReadFile(prefix + "/" + kEntry);
    ASSERT_FALSE(entry.empty()) << "no " << kEntry;
    const std::string path = EntryValue(entry, "Path");
    EXPECT_EQ(path, prefix + "/share/twistview");
    const std::vector<std::string> argv = ExecArguments(EntryValue(entry, "Exec"));
    ASSERT_FALSE(argv.empty()) << entry;
    // The manual page names the installed picture.
    EXPECT_NE(ReadFile(prefix + "/share/man/man1/twistview.1").find(prefix + "/share/twistview/Texture.png"),
              std::string::npos);

    const std::string runtime = dir.File("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ProcessOptions options;
    options.argv = argv;
    options.workdir = path;
    options.setEnv = {{"XDG_RUNTIME_DIR", runtime}};
    ChildProcess viewer(options);
    ASSERT_TRUE(viewer.WaitForOutput("QImage loaded", 30)) << viewer.err();
    viewer.Signal(SIGTERM);  // SDL's quit request
    ASSERT_TRUE(viewer.WaitExit(20)) << "still running after SIGTERM";
    EXPECT_EQ(viewer.status(), 0) << viewer.err();
    EXPECT_EQ(viewer.out(), "QImage loaded 256 256 \n");
  }
}

}  // namespace
