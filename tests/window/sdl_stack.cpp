/*
 * Tells the SDL 1.2 implementations apart by the linked patch number, and the SDL beneath by a
 * running process's mapped libraries.
 */
#include "sdl_stack.h"

#include <cstdio>

#include "SDL.h"
#include "temp_dir.h"

namespace {

const int kFirstCompatPatch = 50;

}  // namespace

bool OnSdl12Compat() { return SDL_Linked_Version()->patch >= kFirstCompatPatch; }

std::string SdlImplementation() {
  char text[64];
  std::snprintf(text, sizeof text, "%s 1.2.%d", OnSdl12Compat() ? "sdl12-compat" : "classic SDL",
                SDL_Linked_Version()->patch);
  return text;
}

std::string SdlBelow(pid_t viewer) {
  const std::string maps = ReadFile("/proc/" + std::to_string(viewer) + "/maps");
  // Looked for first, because sdl2-compat has libSDL2 mapped as well as libSDL3.
  if (maps.find("libSDL3") != std::string::npos) return "SDL 3";
  if (maps.find("libSDL2") != std::string::npos) return "SDL 2";
  return "";
}
