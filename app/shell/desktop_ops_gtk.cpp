/*
 * Carries out window, shortcut and clipboard operations on GTK's main thread, also for callers on
 * other threads. An operation hands its work to on_main, which runs it in place on the main thread
 * or posts it to the default main context, then waits up to a limit for the answer. Window work
 * reaches the window through the hooks in Impl and answers before it returns; clipboard reads
 * answer later, from a one-shot GTK callback. The global shortcut is an X11 key grab plus an event
 * filter on the root window, both recorded in Impl::grab.
 */
#include "app/shell/desktop_ops_gtk.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "logger_qm.hpp"

// Last: Xlib's macros (Status, None, ...) would rewrite names of ours.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef None

namespace kt::shell {

// On the thread that already owns the default main context GLib calls fn before this returns; from
// another thread, while the loop runs, fn is queued for it.
void post_to_main(std::function<void()> fn) {
  // The heap copy belongs to the source: GLib calls the destroy function when the source goes
  // away, so the copy is freed even if the source is removed before it ran.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

constexpr const char* kNoDisplay = "cannot open display";
// The modifier bits that the filter compares. Lock bits are left out, so the same shortcut matches
// with Caps Lock or Num Lock on.
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not stop the shortcut, so each is grabbed in every combination.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Asks whether this thread holds the default context, as it does while running the loop; it does
// not compare thread ids.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Meeting point between the waiting caller and the main-thread callback, which may be on different
// threads; mu guards value.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;
  void set(Result<T> v) {
    std::lock_guard lk(mu);
    // The first answer stays. Moving the result out leaves the optional engaged, so a later answer
    // is dropped as well.
    if (!value) value = std::move(v);
    cv.notify_all();
  }
};

// Runs start(done) on the main thread; start (or a later main-thread callback) calls done once.
// Waits at most `limit` for it.
template <typename T>
Result<T> on_main(std::chrono::milliseconds limit, const char* waiting_for,
                  std::function<void(std::function<void(Result<T>)>)> start) {
  // Shared with done, so an answer that comes after the caller timed out still writes to a live
  // Waiter.
  auto w = std::make_shared<Waiter<T>>();
  auto done = [w](Result<T> v) { w->set(std::move(v)); };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waiting on the condition variable here would block the very loop that has to deliver the
  // answer.
  if (on_main_thread()) {
    start(done);
    // Only an asynchronous clipboard answer gets here; keep the loop turning meanwhile.
    for (;;) {
      {
        // The inner block releases the mutex before the loop turns: a callback run by that
        // iteration locks it in set, and std::mutex cannot be locked twice by one thread.
        std::lock_guard lk(w->mu);
        if (w->value) return std::move(*w->value);
      }
      // Checked after the value, so work that answered within start returns its result even when
      // it took longer than the limit.
      if (std::chrono::steady_clock::now() >= deadline) break;
      // A non-blocking turn lets the deadline be checked when nothing is pending, and the 1 ms
      // sleep avoids a busy spin. Other main-loop callbacks can run here, in the middle of the
      // caller's operation.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    post_to_main([start = std::move(start), done] { start(done); });
    std::unique_lock lk(w->mu);
    // The predicate is tested before the first sleep, so an answer set before the lock was taken
    // is not missed.
    if (w->cv.wait_until(lk, deadline, [&] { return w->value.has_value(); })) return std::move(*w->value);
  }
  // A timeout does not cancel anything: work already posted can still run and take effect
  // afterwards.
  return failf("timed out waiting for the {}", waiting_for);
}

// For work that has its answer when fn returns. Off the main thread the limit covers both the wait
// for the loop to reach fn and fn itself.
template <typename T>
Result<T> on_main_sync(std::chrono::milliseconds limit, std::function<Result<T>()> fn) {
  return on_main<T>(limit, "main thread", [fn = std::move(fn)](std::function<void(Result<T>)> done) { done(fn()); });
}

// Null without a default display, which callers must check. This is the selection used by explicit
// copy and paste, not the primary one filled by selecting text.
GtkClipboard* clipboard() {
  GdkDisplay* d = gdk_display_get_default();
  return d ? gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// A heap-held callback for GTK's C callbacks; freed after its one call.
template <typename... A>
struct Once {
  std::function<void(A...)> fn;
  // Has the shape of GTK's callbacks, with the user data last, so the template arguments must
  // match the request function's callback type exactly.
  static void call(A... a, gpointer data) {
    auto* self = static_cast<Once*>(data);
    self->fn(a...);
    delete self;
  }
};

std::vector<std::string> paths_from_uris(gchar** uris) {
  std::vector<std::string> out;
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) out.emplace_back(path);
    g_free(path);
  }
  return out;
}

// Copies 8-bit RGB or RGBA pixels into tightly packed RGBA; a null pixbuf or another layout gives
// no image.
std::optional<RgbaImage> rgba_of(GdkPixbuf* pb) {
  if (!pb || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return std::nullopt;
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  if (w < 0 || h < 0 || (n != 3 && n != 4)) return std::nullopt;
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  // Widened before multiplying: 40000 x 40000 x 4 is 6.4 billion, more than 32 bits hold.
  img.pixels.resize(std::size_t{img.width} * img.height * 4);
  const guint8* src = gdk_pixbuf_read_pixels(pb);
  std::uint8_t* dst = img.pixels.data();
  for (int y = 0; y < h; ++y) {
    // Rows may be padded, so they are reached by stride: a row of 3 RGB pixels has 9 bytes but can
    // occupy 12.
    const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x, dst += 4) {
      const guint8* p = row + x * n;
      dst[0] = p[0];
      dst[1] = p[1];
      dst[2] = p[2];
      dst[3] = alpha && n == 4 ? p[3] : 255;
    }
  }
  return img;
}

// Whether X's input focus is on the window or inside it. While the shortcut's grab is active
// (between press and release) GTK counts its window as unfocused, but X keeps the focus.
bool x_focus_within(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkDisplay* display = gw ? gdk_window_get_display(gw) : nullptr;
  if (!display || !GDK_IS_X11_DISPLAY(display) || !gdk_window_is_visible(gw)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Window target = GDK_WINDOW_XID(gw);
  Window focus = 0;
  int revert = 0;
  bool found = false;
  // The focused window can vanish between these requests, and an X error outside a trap would end
  // the process.
  gdk_x11_display_error_trap_push(display);
  XGetInputFocus(dpy, &focus, &revert);
  // Climbs from the focused window towards the root, looking for ours. The values None and
  // PointerRoot are not windows and skip the loop; the 64 steps bound the climb.
  for (int depth = 0; depth < 64 && focus > PointerRoot; ++depth) {
    if (focus == target) {
      found = true;
      break;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) break;
    // Xlib allocates the child list even though only the parent is wanted here.
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

}  // namespace

struct GtkDesktopOps::Impl {
  DesktopOpsHooks hooks;
  std::chrono::milliseconds window_limit, clipboard_limit;

  // Main thread only.
  std::optional<gboolean> desktop_prefers_dark;
  // What ungrab needs to undo a registration exactly. The optional is engaged only while a
  // shortcut is registered.
  struct Grab {
    GdkDisplay* display = nullptr;
    GdkWindow* root = nullptr;
    int keycode = 0;
    unsigned mods = 0;
    std::function<void(ShortcutState)> handler;
  };
  std::optional<Grab> grab;

  GtkWindow* window() const { return hooks.main_window ? hooks.main_window() : nullptr; }

  // The posted work may outlive a timed-out caller, so it holds the state and its own copy of fn.
  static Status with_window(const std::shared_ptr<Impl>& self, std::function<void(GtkWindow*)> fn) {
    // The window is looked up inside the posted work, not before it, because it may be gone by the
    // time the main thread gets there.
    return on_main_sync<void>(self->window_limit, [self, fn = std::move(fn)]() -> Status {
      GtkWindow* w = self->window();
      if (!w) return fail(Error(std::string(kNoMainWindow), "main window not found"));
      fn(w);
      return ok();
    });
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* xev = static_cast<XEvent*>(xevent);
    if (!self->grab || (xev->type != KeyPress && xev->type != KeyRelease)) return GDK_FILTER_CONTINUE;
    // Ctrl+Shift is 5; with Num Lock on the event carries 21, and masking brings it back to 5.
    // With Alt held too it stays 13, does not match, and the event goes on to GTK.
    if (static_cast<int>(xev->xkey.keycode) != self->grab->keycode ||
        (xev->xkey.state & kRelevantMods) != self->grab->mods)
      return GDK_FILTER_CONTINUE;
    // A copy: the handler may replace the registration while it runs.
    auto handler = self->grab->handler;
    if (handler) handler(xev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }

  void ungrab() {
    if (!grab) return;
    Display* dpy = GDK_DISPLAY_XDISPLAY(grab->display);
    Window root = GDK_WINDOW_XID(grab->root);
    gdk_x11_display_error_trap_push(grab->display);
    for (unsigned v : kLockVariants) XUngrabKey(dpy, grab->keycode, grab->mods | v, root);
    gdk_x11_display_error_trap_pop_ignored(grab->display);
    // GDK finds the filter by function and data together, so both must equal those passed when it
    // was added.
    gdk_window_remove_filter(grab->root, &Impl::filter, this);
    grab.reset();
  }

  // Main thread only, with no grab present. State is stored and the filter added only after the
  // server accepted the grabs, so a failure leaves nothing registered.
  Status grab_key(const Accelerator& acc, std::function<void(ShortcutState)> handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail(kNoDisplay);
    if (!GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
    KeySym sym = XStringToKeysym(acc.key.c_str());
    if (sym == NoSymbol) return failf("unknown key '{}'", acc.key);
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    const int keycode = XKeysymToKeycode(dpy, sym);
    if (keycode == 0) return failf("the key '{}' is not on this keyboard", acc.key);
    unsigned mods = 0;
    if (acc.modifiers & Accelerator::Shift) mods |= ShiftMask;
    if (acc.modifiers & Accelerator::Control) mods |= ControlMask;
    if (acc.modifiers & Accelerator::Alt) mods |= Mod1Mask;
    if (acc.modifiers & Accelerator::Super) mods |= Mod4Mask;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    const Window xroot = GDK_WINDOW_XID(root);
    gdk_x11_display_error_trap_push(display);
    // For modifiers 5 this grabs 5, 7, 21 and 23. The owner_events argument is False, so the
    // events are reported for the root window, where the filter sits.
    for (unsigned v : kLockVariants) XGrabKey(dpy, keycode, mods | v, xroot, False, GrabModeAsync, GrabModeAsync);
    // Popping the trap waits for the server, so errors of the grabs sent just before are known
    // here.
    const gint err = gdk_x11_display_error_trap_pop(display);
    if (err != 0) {
      gdk_x11_display_error_trap_push(display);
      // Some of the four grabs may have succeeded before one failed, so all are released;
      // releasing one that was not held does no harm.
      for (unsigned v : kLockVariants) XUngrabKey(dpy, keycode, mods | v, xroot);
      gdk_x11_display_error_trap_pop_ignored(display);
      if (err == BadAccess) return fail("the key combination is already taken by another application");
      return failf("X error {} while grabbing the key", err);
    }
    grab = Grab{display, root, keycode, mods, std::move(handler)};
    gdk_window_add_filter(root, &Impl::filter, this);
    return ok();
  }
};

GtkDesktopOps::GtkDesktopOps(DesktopOpsHooks hooks, std::chrono::milliseconds window_limit,
                             std::chrono::milliseconds clipboard_limit)
    : impl_(std::make_shared<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->window_limit = window_limit;
  impl_->clipboard_limit = clipboard_limit;
}

GtkDesktopOps::~GtkDesktopOps() {
  if (impl_->grab && on_main_thread()) impl_->ungrab();
}

bool GtkDesktopOps::has_main_window() {
  auto r =
      on_main_sync<bool>(impl_->window_limit, [impl = impl_]() -> Result<bool> { return impl->window() != nullptr; });
  // A timeout reads as false too, so a busy main thread looks the same as a missing window.
  return r.value_or(false);
}

Result<bool> GtkDesktopOps::main_window_focused() {
  return on_main_sync<bool>(impl_->window_limit, [impl = impl_]() -> Result<bool> {
    GtkWindow* w = impl->window();
    if (!w) return fail(Error(std::string(kNoMainWindow), "main window not found"));
    // The X requests are made only when GTK reports the window as inactive.
    return static_cast<bool>(gtk_window_is_active(w) || x_focus_within(w));
  });
}

Result<bool> GtkDesktopOps::main_window_visible() {
  return on_main_sync<bool>(impl_->window_limit, [impl = impl_]() -> Result<bool> {
    GtkWindow* w = impl->window();
    if (!w) return fail(Error(std::string(kNoMainWindow), "main window not found"));
    // Tells shown from hidden only: a minimized window still counts as visible.
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  });
}

Status GtkDesktopOps::set_always_on_top(bool on) {
  return Impl::with_window(impl_, [on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
}

Status GtkDesktopOps::set_theme(WindowTheme theme) {
  auto impl = impl_;
  return Impl::with_window(impl_, [impl, theme](GtkWindow*) {
    // GTK 3 themes per process: the window follows the "prefer dark" switch of its settings.
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    gboolean now = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Saved before the first write of ours, since later reads would return our own value. If the
    // setting starts as light, Dark turns it on and a theme that is neither Dark nor Light returns
    // it to light.
    if (!impl->desktop_prefers_dark) impl->desktop_prefers_dark = now;
    gboolean dark = theme == WindowTheme::Dark    ? TRUE
                    : theme == WindowTheme::Light ? FALSE
                                                  : *impl->desktop_prefers_dark;
    // A set reloads the theme and restyles the window (20-30 ms on its thread) even when the
    // value stays: the page applies its theme at every start.
    if (!dark != !now) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
}

Status GtkDesktopOps::save_window_state() {
  auto impl = impl_;
  return Impl::with_window(impl_, [impl](GtkWindow*) {
    // Without this hook the call still reports success, provided the window exists.
    if (impl->hooks.save_window_state) impl->hooks.save_window_state();
  });
}

Status GtkDesktopOps::hide_main_window() {
  return Impl::with_window(impl_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status GtkDesktopOps::unminimize_main_window() {
  return Impl::with_window(impl_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status GtkDesktopOps::show_main_window() {
  return Impl::with_window(impl_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Status GtkDesktopOps::focus_main_window() {
  return Impl::with_window(impl_, [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}

Status GtkDesktopOps::evaluate_in_main_webview(const std::string& script) {
  return on_main_sync<void>(impl_->window_limit, [impl = impl_, script]() -> Status {
    // Success means only that the hook accepted the script; what the script returns or throws is
    // not reported here.
    if (!impl->hooks.evaluate_script || !impl->hooks.evaluate_script(script))
      return fail(Error(std::string(kNoMainWindow), "main window not found"));
    return ok();
  });
}

Status GtkDesktopOps::reload_main_webview() {
  return on_main_sync<void>(impl_->window_limit, [impl = impl_]() -> Status {
    if (!impl->hooks.reload_page || !impl->hooks.reload_page())
      return fail(Error(std::string(kNoMainWindow), "main window not found"));
    return ok();
  });
}

Status GtkDesktopOps::unregister_all_shortcuts() {
  return on_main_sync<void>(impl_->window_limit, [impl = impl_]() -> Status {
    impl->ungrab();
    return ok();
  });
}

Status GtkDesktopOps::register_shortcut(const Accelerator& acc, std::function<void(ShortcutState)> handler) {
  return on_main_sync<void>(impl_->window_limit, [impl = impl_, acc, handler = std::move(handler)]() mutable -> Status {
    // One shortcut at a time: changing it takes unregister_all_shortcuts first. Check and grab
    // happen in one main-thread call, so two registrations cannot interleave.
    if (impl->grab) return fail("a global shortcut is already registered");
    return impl->grab_key(acc, std::move(handler));
  });
}

// Asks for the raw UTF-8 bytes first and goes to the fallback when they are missing or invalid.
// Each path calls done once.
Result<std::string> GtkDesktopOps::clipboard_read_text() {
  return on_main<std::string>(impl_->clipboard_limit, "clipboard", [](std::function<void(Result<std::string>)> done) {
    GtkClipboard* c = clipboard();
    if (!c) return done(fail(kNoDisplay));
    // GTK's text request turns CR LF into LF; the UTF8_STRING bytes are taken as offered, and
    // only an owner without that target goes through GTK's conversions (Latin-1 and the like).
    auto fallback = [done](GtkClipboard* clip) {
      auto* once = new Once<GtkClipboard*, const gchar*>{[done](GtkClipboard*, const gchar* text) {
        if (!text) return done(fail("the clipboard holds no text"));
        done(std::string(text));
      }};
      gtk_clipboard_request_text(clip, &Once<GtkClipboard*, const gchar*>::call, once);
    };
    auto* raw =
        new Once<GtkClipboard*, GtkSelectionData*>{[done, fallback](GtkClipboard* clip, GtkSelectionData* data) {
          gint len = -1;
          const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &len) : nullptr;
          // A length of 0 passes, so an offered but empty text is returned as an empty string, not
          // as an error.
          if (bytes && len >= 0) {
            std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
            // With a length given, validation also rejects NUL bytes, so such text goes to the
            // fallback.
            if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return done(std::move(text));
          }
          fallback(clip);
        }};
    gtk_clipboard_request_contents(c, gdk_atom_intern_static_string("UTF8_STRING"),
                                   &Once<GtkClipboard*, GtkSelectionData*>::call, raw);
  });
}

Status GtkDesktopOps::clipboard_write_text(const std::string& text) {
  return on_main<void>(impl_->clipboard_limit, "clipboard", [text](std::function<void(Status)> done) {
    GtkClipboard* c = clipboard();
    if (!c) return done(fail(kNoDisplay));
    // This process owns the selection from here on and answers every paste until the next copy;
    // at exit the desktop's clipboard manager may keep a copy.
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    // A null target list with count 0 stands for all offered formats.
    gtk_clipboard_set_can_store(c, nullptr, 0);
    done(ok());
  });
}

// Tries the URI list first, then GNOME's own format. A clipboard without files gives an empty
// list, not an error.
Result<std::vector<std::string>> GtkDesktopOps::clipboard_file_paths() {
  using Paths = std::vector<std::string>;
  return on_main<Paths>(impl_->clipboard_limit, "clipboard", [](std::function<void(Result<Paths>)> done) {
    GtkClipboard* c = clipboard();
    if (!c) return done(fail(kNoDisplay));
    // File managers offer text/uri-list; GNOME's also its own list ("copy" or "cut", then URIs).
    auto* once = new Once<GtkClipboard*, gchar**>{[done](GtkClipboard* clip, gchar** uris) {
      Paths paths = paths_from_uris(uris);
      if (!paths.empty()) return done(std::move(paths));
      auto* gnome = new Once<GtkClipboard*, GtkSelectionData*>{[done](GtkClipboard*, GtkSelectionData* data) {
        Paths out;
        gint len = 0;
        const guchar* raw = data ? gtk_selection_data_get_data_with_length(data, &len) : nullptr;
        if (raw && len > 0) {
          std::string text(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(len));
          gchar** lines = g_strsplit(text.c_str(), "\n", -1);
          if (lines && lines[0]) out = paths_from_uris(lines + 1);
          g_strfreev(lines);
        }
        done(std::move(out));
      }};
      gtk_clipboard_request_contents(clip, gdk_atom_intern_static_string("x-special/gnome-copied-files"),
                                     &Once<GtkClipboard*, GtkSelectionData*>::call, gnome);
    }};
    gtk_clipboard_request_uris(c, &Once<GtkClipboard*, gchar**>::call, once);
  });
}

// No image, or one in a layout rgba_of does not take, is a success without a value; only a missing
// display or a timeout is an error. The pixels are copied inside the callback, because GTK keeps
// ownership of the pixbuf.
Result<std::optional<RgbaImage>> GtkDesktopOps::clipboard_read_image() {
  using Img = std::optional<RgbaImage>;
  return on_main<Img>(impl_->clipboard_limit, "clipboard", [](std::function<void(Result<Img>)> done) {
    GtkClipboard* c = clipboard();
    if (!c) return done(fail(kNoDisplay));
    auto* once = new Once<GtkClipboard*, GdkPixbuf*>{
        [done](GtkClipboard*, GdkPixbuf* pb) { done(pb ? rgba_of(pb) : std::nullopt); }};
    gtk_clipboard_request_image(c, &Once<GtkClipboard*, GdkPixbuf*>::call, once);
  });
}

}  // namespace kt::shell
