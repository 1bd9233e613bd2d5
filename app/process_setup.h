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

// Qt 5.15 and 6 look for Flatpak's marker file in the runtime folder
// (XDG_RUNTIME_DIR) as the application object is built; with the variable
// unset (sudo, su, cron, ssh without a login manager) Qt prints
// "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to ..." and creates
// /tmp/runtime-USER. Right before it, where the variable is unset, this
// sets it to a folder Qt takes as it is and only looks into (the user's
// /run/user/UID, or the home folder, where either is the user's alone,
// mode 0700); TakeBackRuntimeFolder unsets it again right after, so that
// nothing else the viewer starts sees it.
void LendRuntimeFolderToToolkit();
void TakeBackRuntimeFolder();
