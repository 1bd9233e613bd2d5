#include "wayland_box.h"

#ifdef TWISTVIEW_WAYLAND_BOX

#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <cstring>
#include <string>

#include "window_system.h"

namespace {

// The client side of the two small protocols, as their XML describes them
// (xdg-foreign-unstable-v2, xdg-dialog-v1 of wayland-protocols), which
// Debian 12's wayland-protocols 1.31 does not have all of: only the
// requests the viewer sends, and the one event that can come.
extern const wl_interface kImportedInterface;
extern const wl_interface kDialogInterface;

const wl_interface* kImportTypes[] = {&kImportedInterface, nullptr};
const wl_message kImporterRequests[] = {{"destroy", "", nullptr}, {"import_toplevel", "ns", kImportTypes}};
const wl_interface kImporterInterface = {"zxdg_importer_v2", 1, 2, kImporterRequests, 0, nullptr};

const wl_interface* kParentTypes[] = {&wl_surface_interface};
const wl_message kImportedRequests[] = {{"destroy", "", nullptr}, {"set_parent_of", "o", kParentTypes}};
const wl_message kImportedEvents[] = {{"destroyed", "", nullptr}};
const wl_interface kImportedInterface = {"zxdg_imported_v2", 1, 2, kImportedRequests, 1, kImportedEvents};

// The toplevel's own interface is the toolkit's; an object argument of a
// request is sent by its id alone.
const wl_interface* kDialogTypes[] = {&kDialogInterface, nullptr};
const wl_message kDialogWmRequests[] = {{"destroy", "", nullptr}, {"get_xdg_dialog", "no", kDialogTypes}};
const wl_interface kDialogWmInterface = {"xdg_wm_dialog_v1", 1, 2, kDialogWmRequests, 0, nullptr};

const wl_message kDialogRequests[] = {
    {"destroy", "", nullptr}, {"set_modal", "", nullptr}, {"unset_modal", "", nullptr}};
const wl_interface kDialogInterface = {"xdg_dialog_v1", 1, 3, kDialogRequests, 0, nullptr};

struct Globals {
  wl_registry* registry = nullptr;
  wl_proxy* importer = nullptr;
  wl_proxy* dialogs = nullptr;
};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, kImporterInterface.name) == 0 && g->importer == nullptr)
    g->importer = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kImporterInterface, 1));
  else if (std::strcmp(interface, kDialogWmInterface.name) == 0 && g->dialogs == nullptr)
    g->dialogs = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kDialogWmInterface, 1));
}

void GlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

}  // namespace

bool TieBoxToViewer(QWindow* box) {
  if (QGuiApplication::platformName() != "wayland") return false;
  const std::string handle = ViewerExportHandle();
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (handle.empty() || native == nullptr) return false;
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", box));
  auto* toplevel = static_cast<wl_proxy*>(native->nativeResourceForWindow("xdg_toplevel", box));
  if (display == nullptr || surface == nullptr) return false;
  // On a queue of the viewer's own, never dispatched but here: the toolkit
  // dispatches its default queue, and these objects are not its. It lives
  // as long as the process, with the objects on it.
  static wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  Globals g;
  g.registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(g.registry, &kRegistryListener, &g);
  wl_display_roundtrip_queue(display, queue);
  bool tied = false;
  if (g.importer != nullptr) {
    // The imported object lives as long as the box: destroying it would
    // end the tie. The box's surface goes with the box, and the compositor
    // then forgets the tie by itself; the object is left to the
    // connection's end.
    wl_proxy* imported = wl_proxy_marshal_flags(g.importer, 1, &kImportedInterface, 1, 0, nullptr, handle.c_str());
    wl_proxy_marshal_flags(imported, 1, nullptr, 1, 0, surface);
    tied = true;
  }
  // Qt 6 (6.11) makes a modal box's toplevel a modal dialog itself, and a
  // second dialog object for the same toplevel is a protocol error that
  // ends the connection: only Qt 5, which has no xdg-dialog, is given one.
  if (tied && g.dialogs != nullptr && toplevel != nullptr && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)) {
    wl_proxy* dialog = wl_proxy_marshal_flags(g.dialogs, 1, &kDialogInterface, 1, 0, nullptr, toplevel);
    wl_proxy_marshal_flags(dialog, 1, nullptr, 1, 0);
  }
  // The globals themselves are no longer needed; what they made stays.
  if (g.importer != nullptr) wl_proxy_marshal_flags(g.importer, 0, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  if (g.dialogs != nullptr) wl_proxy_marshal_flags(g.dialogs, 0, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  wl_registry_destroy(g.registry);
  wl_display_flush(display);
  return tied;
}

#else

bool TieBoxToViewer(QWindow*) { return false; }

#endif
