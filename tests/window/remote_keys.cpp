// remote_keys FIFO: a keyboard of the compositor's own remote input, as a
// remote desktop client has it: in a Wayland session there is no X server
// of the compositor's own to send keys to. Mutter's is its RemoteDesktop
// interface on the session bus; kwin's an emulated input (EIS) socket that
// its org.kde.KWin.EIS.RemoteDesktop hands out, spoken to with libei. It prints
// "ready" once mutter has the keyboard, then presses and releases each key
// named on a line of FIFO (an X keysym: "space", "Return", "0x20"; keys
// joined by "+", as "Alt_L+Tab", are held down in turn and let go in the
// reverse order), or on
// a line "click X Y" moves the pointer to X, Y of the screen and clicks
// its left button there, and prints "sent" for each line ("failed" for a
// click it had no pointer for); it ends when the writer closes FIFO.
//
// Mutter adds the session's keyboard to its seat at the session's first
// key, and the clients have it a moment later (a key sent in between is
// lost): a Shift goes first, and "ready" waits until a client of its own
// sees the seat's keyboard. Mutter takes the keyboard away as the session
// stops, with its client's connection at the latest: one run serves a
// whole test.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libei.h>
#include <poll.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kService[] = "org.gnome.Mutter.RemoteDesktop";

GVariant* Call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "remote_keys: %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

bool Key(GDBusConnection* bus, const std::string& session, xkb_keysym_t sym, bool pressed) {
  const std::string iface = std::string(kService) + ".Session";
  GVariant* r = Call(bus, session.c_str(), iface.c_str(), "NotifyKeyboardKeysym",
                     g_variant_new("(ub)", sym, static_cast<gboolean>(pressed)));
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

bool Press(GDBusConnection* bus, const std::string& session, xkb_keysym_t sym) {
  const bool down = Key(bus, session, sym, true);
  return Key(bus, session, sym, false) && down;
}

struct Seat {
  wl_seat* seat = nullptr;
  uint32_t capabilities = 0;
};

void Capabilities(void* data, wl_seat*, uint32_t capabilities) {
  static_cast<Seat*>(data)->capabilities = capabilities;
}
void Name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {Capabilities, Name};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* s = static_cast<Seat*>(data);
  if (std::strcmp(interface, "wl_seat") != 0 || s->seat != nullptr) return;
  s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  wl_seat_add_listener(s->seat, &kSeatListener, s);
}
void GlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

// Until the compositor's seat has a keyboard, 20 s at most.
bool WaitForKeyboard() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return false;
  Seat seat;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &seat);
  bool found = false;
  for (int i = 0; i < 400 && !found; ++i) {
    wl_display_roundtrip(display);
    found = (seat.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (!found) g_usleep(50000);
  }
  if (seat.seat != nullptr) wl_seat_destroy(seat.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return found;
}

// The evdev code of the left button.
constexpr uint32_t kLeftButton = 0x110;

// Mutter's pointer: to X, Y from the screen's top left corner, where a
// motion far past it leaves the pointer (mutter keeps it on the monitor;
// absolute motion would need a screen cast stream), then a click.
bool Click(GDBusConnection* bus, const std::string& session, double x, double y) {
  const std::string iface = std::string(kService) + ".Session";
  GVariant* r[4] = {
      Call(bus, session.c_str(), iface.c_str(), "NotifyPointerMotionRelative", g_variant_new("(dd)", -1e5, -1e5)),
      Call(bus, session.c_str(), iface.c_str(), "NotifyPointerMotionRelative", g_variant_new("(dd)", x, y)),
      Call(bus, session.c_str(), iface.c_str(), "NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE)),
      Call(bus, session.c_str(), iface.c_str(), "NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE))};
  bool ok = true;
  for (GVariant* v : r) {
    if (v == nullptr)
      ok = false;
    else
      g_variant_unref(v);
  }
  return ok;
}

// kwin's emulated keyboard and pointer: the socket, and each device once
// kwin has resumed it.
struct Eis {
  ei* context = nullptr;
  ei_device* keyboard = nullptr;
  ei_device* pointer = nullptr;  // absolute, with buttons
  bool resumed = false, pointerResumed = false;
  uint32_t sequence = 0;
};

// Handles what kwin sent within ms milliseconds.
void Dispatch(Eis* e, int ms) {
  pollfd p{ei_get_fd(e->context), POLLIN, 0};
  if (poll(&p, 1, ms) > 0) ei_dispatch(e->context);
  while (ei_event* event = ei_get_event(e->context)) {
    switch (ei_event_get_type(event)) {
      case EI_EVENT_SEAT_ADDED:
        ei_seat_bind_capabilities(ei_event_get_seat(event), EI_DEVICE_CAP_KEYBOARD, EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                  EI_DEVICE_CAP_BUTTON, nullptr);
        break;
      case EI_EVENT_DEVICE_ADDED: {
        ei_device* device = ei_event_get_device(event);
        if (e->keyboard == nullptr && ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD))
          e->keyboard = ei_device_ref(device);
        else if (e->pointer == nullptr && ei_device_has_capability(device, EI_DEVICE_CAP_POINTER_ABSOLUTE) &&
                 ei_device_has_capability(device, EI_DEVICE_CAP_BUTTON))
          e->pointer = ei_device_ref(device);
        break;
      }
      case EI_EVENT_DEVICE_RESUMED:
        if (ei_event_get_device(event) == e->keyboard && !e->resumed) {
          e->resumed = true;
          ei_device_start_emulating(e->keyboard, ++e->sequence);
        } else if (ei_event_get_device(event) == e->pointer && !e->pointerResumed) {
          e->pointerResumed = true;
          ei_device_start_emulating(e->pointer, ++e->sequence);
        }
        break;
      default:
        break;
    }
    ei_event_unref(event);
  }
}

// The evdev code of the keys the tests press: EIS sends key codes.
uint32_t EvdevCode(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_space:
      return 57;
    case XKB_KEY_Return:
      return 28;
    case XKB_KEY_Escape:
      return 1;
    case XKB_KEY_Shift_L:
      return 42;
    case XKB_KEY_Tab:
      return 15;
    case XKB_KEY_Alt_L:
      return 56;
    case XKB_KEY_Super_L:
      return 125;
    default:
      return 0;
  }
}

bool KeyEis(Eis* e, xkb_keysym_t sym, bool pressed) {
  const uint32_t code = EvdevCode(sym);
  if (code == 0) return false;
  ei_device_keyboard_key(e->keyboard, code, pressed);
  ei_device_frame(e->keyboard, ei_now(e->context));
  Dispatch(e, 0);
  return true;
}

bool PressEis(Eis* e, xkb_keysym_t sym) { return KeyEis(e, sym, true) && KeyEis(e, sym, false); }

// kwin's absolute pointer to X, Y of the screen (its regions are the
// outputs, in the same coordinates), then a click.
bool ClickEis(Eis* e, double x, double y) {
  if (e->pointer == nullptr || !e->pointerResumed) return false;
  ei_device_pointer_motion_absolute(e->pointer, x, y);
  ei_device_frame(e->pointer, ei_now(e->context));
  for (const bool pressed : {true, false}) {
    ei_device_button_button(e->pointer, kLeftButton, pressed);
    ei_device_frame(e->pointer, ei_now(e->context));
  }
  Dispatch(e, 0);
  return true;
}

// Connects to kwin's EIS; false where kwin offers none.
bool ConnectEis(GDBusConnection* bus, Eis* e) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  // The portal's device types: keyboard 1, pointer 2, touch screen 4.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop", "org.kde.KWin.EIS.RemoteDesktop", "connectToEIS",
      g_variant_new("(i)", 7), G_VARIANT_TYPE("(hi)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "remote_keys: connectToEIS: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  gint32 index = -1, cookie = 0;
  g_variant_get(reply, "(hi)", &index, &cookie);
  g_variant_unref(reply);
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  g_object_unref(fds);
  e->context = ei_new_sender(nullptr);
  ei_configure_name(e->context, "twistview tests");
  if (fd < 0 || ei_setup_backend_fd(e->context, fd) != 0) return false;
  // The pointer comes with the keyboard, a moment apart at most.
  for (int i = 0; i < 400 && !(e->resumed && (e->pointer == nullptr || e->pointerResumed)); ++i) Dispatch(e, 50);
  return e->resumed;
}

bool OnTheBus(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_keys FIFO\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "remote_keys: %s\n", error->message);
    return 1;
  }
  Eis eis;
  std::string session;
  const std::string iface = std::string(kService) + ".Session";
  if (!OnTheBus(bus, kService)) {
    // kwin's keyboard is there as soon as kwin resumes the device.
    if (!ConnectEis(bus, &eis) || !PressEis(&eis, XKB_KEY_Shift_L) || !WaitForKeyboard()) {
      std::fprintf(stderr, "remote_keys: no keyboard from kwin's EIS\n");
      return 1;
    }
  } else {
    GVariant* created = Call(bus, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", g_variant_new("()"));
    if (created == nullptr) return 1;
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    session = path;
    g_variant_unref(created);
    GVariant* started = Call(bus, session.c_str(), iface.c_str(), "Start", g_variant_new("()"));
    if (started == nullptr) return 1;
    g_variant_unref(started);
    if (!Press(bus, session, XKB_KEY_Shift_L) || !WaitForKeyboard()) {
      std::fprintf(stderr, "remote_keys: the compositor's seat has no keyboard\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::FILE* commands = std::fopen(argv[1], "r");
  if (commands == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  int status = 0;
  char line[128];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    if (double x = 0, y = 0; std::sscanf(line, "click %lf %lf", &x, &y) == 2) {
      // A click that could not be sent says so: the test would not see it.
      const bool sent = eis.context != nullptr ? ClickEis(&eis, x, y) : Click(bus, session, x, y);
      std::printf(sent ? "sent\n" : "failed\n");
      std::fflush(stdout);
      continue;
    }
    std::vector<xkb_keysym_t> chord;
    for (char* name = std::strtok(line, "+"); name != nullptr; name = std::strtok(nullptr, "+")) {
      xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
      if (sym == XKB_KEY_NoSymbol) sym = static_cast<xkb_keysym_t>(std::strtoul(name, nullptr, 0));
      chord.push_back(sym);
    }
    const auto key = [&](xkb_keysym_t sym, bool pressed) {
      return eis.context != nullptr ? KeyEis(&eis, sym, pressed) : Key(bus, session, sym, pressed);
    };
    for (const xkb_keysym_t sym : chord)
      if (!key(sym, true)) status = 1;
    for (auto sym = chord.rbegin(); sym != chord.rend(); ++sym)
      if (!key(*sym, false)) status = 1;
    std::printf("sent\n");
    std::fflush(stdout);
  }
  std::fclose(commands);
  // The keys are in before the session goes.
  if (eis.context != nullptr) {
    Dispatch(&eis, 0);
    if (eis.keyboard != nullptr) ei_device_unref(eis.keyboard);
    if (eis.pointer != nullptr) ei_device_unref(eis.pointer);
    ei_unref(eis.context);
  } else {
    GVariant* stopped = Call(bus, session.c_str(), iface.c_str(), "Stop", g_variant_new("()"));
    if (stopped != nullptr) g_variant_unref(stopped);
  }
  g_object_unref(bus);
  return status;
}
