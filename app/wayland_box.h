#pragma once

class QWindow;

// Ties the toolkit's box to the viewer's window where both are Wayland
// clients, each on a connection of its own: the box becomes a child of the
// viewer's window (xdg-foreign v2, through the handle SDL 3 exports) and
// modal for it (xdg-dialog v1), as WM_TRANSIENT_FOR and
// _NET_WM_STATE_MODAL make it on X. Call it once the box's window is shown
// (its xdg_toplevel exists) and before it draws its first picture. Returns
// whether the box got its parent; false where the toolkit is not on
// Wayland, SDL exported no handle, or the compositor lacks xdg-foreign (a
// compositor without xdg-dialog leaves the box a child that is not modal).
bool TieBoxToViewer(QWindow* box);
