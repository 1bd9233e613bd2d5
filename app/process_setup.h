#pragma once

// First thing in main, while the process has one thread: descriptors 0, 1
// and 2 are open (on /dev/null where they were closed, so no file or socket
// opened later lands there), a reader of standard output that has gone
// costs a failed write instead of the process (SIGPIPE ignored), and the
// texture decoder process is started.
void PrepareProcess();

// Right after SDL_Init. SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// end the process by that same signal within two seconds, and the X server
// then drops the keyboard and pointer grabs with the connection. Classic
// SDL 1.2, which may have switched a monitor's video mode, first gets to
// shut down (SDL_Quit) to give it back: through the loop's normal quit for
// a signal sent from outside, in the handler for a fault; if that hangs or
// faults in turn, the process ends anyway. SIGTERM and SIGINT stay SDL's
// quit requests.
void InstallFatalSignalHandlers();
