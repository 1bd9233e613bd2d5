#include "keyboard_follow.h"

void FollowKeyboardWith(KeyboardFollowSteps& steps, KeyboardFollowState& state) {
  const bool keyboard = steps.HasKeyboard();
  const bool elsewhere = !keyboard && steps.KeyboardElsewhere();
  const bool classicLeft = steps.LeftByClassicSdl();
  const bool fullScreen = steps.FullScreen();
  if (!state.away && fullScreen && elsewhere) {
    state.away = true;
    state.grab = steps.Grab();
    // A manager that switches workspaces or minimizes the window hides it
    // itself. Leaving full screen would change the window while the manager
    // hides it, and a busy mutter (43) can then go on showing it on the
    // workspace the user switched to. The manager may move the keyboard
    // first and hide the window a moment later (kwin does): wait for it.
    bool shown = true;
    for (int waited = 0; shown && waited < kSettleMilliseconds; waited += kSettlePollMilliseconds) {
      steps.Sleep(kSettlePollMilliseconds);
      shown = steps.ShownByManager();
    }
    if (!shown) return;
    // Back already: it went for a moment only (fluxbox 1.3 at start-up on
    // a busy machine), and the viewer stays as it is.
    if (steps.HasKeyboard()) {
      state.away = false;
      return;
    }
    // Still on the screen, with the keyboard in a window of the manager's
    // own: not the user gone to another window. Full screen it stays, and
    // the keyboard's return is still followed.
    if (!steps.KeyboardInAClient()) return;
    // Still on the screen: the user went to another window. Out of the way.
    state.left = steps.ToggleFullScreen();
    steps.ReleaseInput();
    if (state.left) steps.Iconify();
  } else if (!state.away && fullScreen && !keyboard && !elsewhere && !steps.ShownByManager()) {
    // With no one, and the viewer hidden: the manager minimized it or
    // switched workspaces and gave the keyboard to no one (fluxbox 1.3
    // does; a busy openbox 3.6 leaves it so until it focuses a window of its
    // own, and SDL may report the change before that). The keyboard went
    // to no one because the window was unmapped, so the manager's hiding is
    // done already: no wait. The way back is followed as from elsewhere.
    state.away = true;
    state.grab = steps.Grab();
  } else if (state.away && keyboard) {
    state.away = false;
    if (state.left || classicLeft) steps.KeepCloseRequests();
    if (!state.left && classicLeft && fullScreen) {
      // Left by classic SDL itself, which would go back only 1.5 s from
      // now (later still while events keep coming): leave in SDL's eyes,
      // then go back at once.
      steps.ToggleFullScreen();
      state.left = true;
    } else if (!state.left && fullScreen && steps.DrawsForAStaleSize()) {
      // Shown again by the manager: SDL learns the window's real size only
      // from a new one, out of full screen and back in, as after the box.
      steps.ToggleFullScreen();
      state.left = true;
    }
    if (state.left) steps.ReturnToFullScreen();
    state.left = false;
    steps.SetGrab(state.grab);
  }
}
