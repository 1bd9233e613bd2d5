#pragma once

// First thing in main, while the process has one thread. In the texture
// decoder's role (this program started again by the viewer) it serves as
// the decoder and never returns. Otherwise: SIGTERM and SIGINT (unless the
// starter ignored it) are quit requests (QuitRequested) from here on;
// descriptors 0, 1 and 2 are open (on /dev/null where they were closed, so
// no file or socket opened later lands there); no signal is blocked and
// SIGCHLD and SIGALRM have their default actions whatever the starter left; a reader of standard
// output that has gone costs a failed write instead of the process (SIGPIPE
// ignored); malloc arenas and thread stacks reserve little address space;
// under a process limit the GL driver starts only the threads it leaves
// room for; a process, address-space or descriptor limit too low to run in ends the
// process with status 2 and a message naming it; and the texture decoder
// process is started.
void PrepareProcess();

// Right after SDL_Init. SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// end the process by that same signal within two seconds, and the X server
// then drops the keyboard and pointer grabs with the connection. Classic
// SDL 1.2, which may have switched a monitor's video mode, first gets to
// shut down (SDL_Quit) to give it back: through the loop's normal quit for
// a signal sent from outside, in the handler for a fault; if that hangs or
// faults in turn, the process ends anyway. SIGTERM and SIGINT stay quit
// requests.
void InstallFatalSignalHandlers();

// Whether the viewer was asked to quit by SIGTERM or SIGINT (at any moment
// since PrepareProcess), or through RequestQuit.
bool QuitRequested();

// Asks the loop to quit at its next pass, whatever is still queued.
void RequestQuit();

// Right before the application object is built, where XDG_RUNTIME_DIR is
// unset, sets it to ToolkitRuntimeFolder (texture_decoder.h), so that Qt
// prints no line about it and creates no folder; TakeBackRuntimeFolder
// unsets it again right after, so that nothing else the viewer starts
// sees it.
void LendRuntimeFolderToToolkit();
void TakeBackRuntimeFolder();
