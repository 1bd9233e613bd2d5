#pragma once

#include <sys/types.h>

#include <string>

// Which SDL 1.2 runs: the one this test program has loaded, which the
// viewers it starts (with the same library path) load too. The one place
// the window tests find that out.

// Whether it is sdl12-compat (which reports 1.2.50 and later) rather than
// classic SDL 1.2 (which ended at 1.2.15).
bool OnSdl12Compat();
// "classic SDL 1.2.15" or "sdl12-compat 1.2.N".
std::string SdlImplementation();
// The SDL under sdl12-compat, from the libraries a running viewer (pid)
// has mapped: "SDL 3" (sdl2-compat over it), "SDL 2", or "" on classic SDL.
std::string SdlBelow(pid_t viewer);
