/*
 * Shows a status icon with a menu on the desktop by way of an indicator library whose functions
 * are looked up by name at run time. Creation asks the session bus for a watcher, loads the
 * library, writes the picture to disk, builds the menu and only then marks the icon as created.
 * The later setters refuse to work before that mark; after it they post their change with a weak
 * pointer to the shared state, so a change that runs after teardown finds nothing and does
 * nothing.
 */
#include "app/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <set>

#include "app/main/app_config.hpp"
#include "app/shell/gtk_shell_internal.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon, int category, const char* theme_path);
using IndicatorSetStatus = void (*)(void*, int);
using IndicatorSetMenu = void (*)(void*, GtkMenu*);
using IndicatorSetTitle = void (*)(void*, const char*);
using IndicatorSetIconFull = void (*)(void*, const char* name, const char* desc);

// Passed as plain ints, because the library's header with its enums is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Limits each method call on the bus, not the whole check.
constexpr int kBusTimeoutMs = 500;
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifier watcher runs on the session bus (the indicator registers with it);
// bounded, so a stuck bus cannot hold the main thread for long.
bool indicator_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Asks the bus daemon itself who owns the name, so the question does not start a watcher.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// Whether the watcher has a host (a panel's tray) that draws the items registered with it: a
// watcher alone shows nothing.
bool indicator_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The no-auto-start flag keeps a mere question from launching a watcher; without one the call
  // fails and the answer is false.
  GVariant* r = g_dbus_connection_call_sync(bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs,
                                            nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  GVariant* v = nullptr;
  // Unpacking "(v)" hands out a new reference to the inner value, so it is released apart from the
  // reply.
  g_variant_get(r, "(v)", &v);
  const bool has = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return has;
}

}  // namespace

// State used by the posted calls. It is held by a shared pointer, so a running call keeps it alive
// while a pending one does not.
struct GtkTray::Impl {
  std::filesystem::path dir;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetTitle set_title = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::set<std::string> written;  // icon files already on disk

  // Main thread from here on.
  bool write_icon(const TrayImage& image) {
    // Pictures are known by name alone: a second picture under a name already written is not
    // saved, and the first file stays in use.
    if (written.contains(std::string(image.name))) return true;
    // The pixels must be tightly packed, four bytes each: a 32 by 32 picture needs exactly 4096
    // bytes. Widening the width first keeps the product from overflowing 32 bits.
    if (!image.pixels || image.pixels->pixels.size() != std::size_t{image.pixels->width} * image.pixels->height * 4)
      return false;
    // The pixbuf borrows the pixels without copying or freeing them, so they must stay valid until
    // it is released below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(
        image.pixels->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.pixels->width),
        static_cast<int>(image.pixels->height), static_cast<int>(image.pixels->width * 4), nullptr, nullptr);
    const std::string file = (dir / (std::string(image.name) + ".png")).string();
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) {
      LOG_WARN("[Tray] icon file write failed file:{} error:{}", file, err ? err->message : "unknown");
      g_clear_error(&err);
      return false;
    }
    // Recorded only after a successful save, so a failed one is tried again at the next call.
    written.insert(std::string(image.name));
    return true;
  }

  // Builds a whole new menu on each change instead of editing the old one. A new widget starts
  // with a floating reference; sinking it makes this object an owner, which the later unref
  // balances.
  void apply_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* m = gtk_menu_new();
    g_object_ref_sink(m);
    for (const auto& item : items) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(w, item.enabled);
        // The item carries its own copy of the id, freed with the widget, because the list passed
        // in may be gone by the time of a click.
        g_object_set_data_full(G_OBJECT(w), "kt-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                           auto* impl = static_cast<Impl*>(d);
                           auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kt-id"));
                           if (impl->on_menu && id) impl->on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_widget_show_all(m);
    // The indicator gets the new menu before the old one is destroyed, so it is not left holding a
    // dead menu in between.
    set_menu(indicator, GTK_MENU(m));
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = m;
  }

  // The indicator is released before the menu it shows. Destroying the menu also ends its items'
  // click handlers, which hold a plain pointer to this object.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    // The library stays loaded: GObject types it registered cannot be unloaded.
  }
};

GtkTray::GtkTray(std::filesystem::path icon_dir) : impl_(std::make_shared<Impl>()) { impl_->dir = std::move(icon_dir); }

GtkTray::~GtkTray() = default;

// Final: once the state is dropped, create_icon reports that the tray is gone, and posted calls
// can no longer lock their weak pointer.
void GtkTray::destroy() {
  created_.store(false);
  impl_.reset();
}

Status GtkTray::create_icon(const TrayImage& icon, const std::vector<TrayMenuItem>& menu,
                            std::function<void(const std::string& id)> on_menu,
                            std::function<void(const TrayIconEvent&)>) {
  if (!impl_) return fail("tray is gone");
  // A repeated call succeeds without looking at its arguments; the first icon, menu and callback
  // stay.
  if (created_.load()) return ok();
  if (!indicator_watcher_present()) return fail("no indicator host on the session bus");
  void* lib = nullptr;
  // The first library that loads wins, and the second name is tried only when the first fails.
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
    if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  if (!lib) return fail("no indicator library");
  auto make = reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status"));
  impl_->set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu"));
  impl_->set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(lib, "app_indicator_set_title"));
  impl_->set_icon_full = reinterpret_cast<IndicatorSetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
  // The title function is left out of this test because it is optional; its callers check it for
  // null.
  if (!make || !set_status || !impl_->set_menu || !impl_->set_icon_full)
    return fail("indicator library lacks the expected functions");
  std::error_code ec;
  std::filesystem::create_directories(impl_->dir, ec);
  // The indicator is given a name and a folder rather than pixels, so the file has to exist before
  // it is made. A folder that could not be created shows up here as a failed write.
  if (!impl_->write_icon(icon)) return fail("cannot write the tray icon file");
  impl_->indicator = make("main", std::string(icon.name).c_str(), kCategoryApplicationStatus, impl_->dir.c_str());
  if (!impl_->indicator) return fail("indicator not created");
  // Without a title the desktop names the item after the program file.
  if (impl_->set_title) impl_->set_title(impl_->indicator, std::string(config::kProductName).c_str());
  impl_->on_menu = std::move(on_menu);
  impl_->apply_menu(menu);
  set_status(impl_->indicator, kStatusActive);
  // Set last, so that the setters are refused until the indicator, callback and menu are all in
  // place.
  created_.store(true);
  return ok();
}

// Without an icon the bus is not asked at all; otherwise the calling thread waits for the answer.
bool GtkTray::host_present() const { return has_icon() && indicator_host_registered(); }

// Success means the change was posted, not that it is already visible. The list is copied into the
// posted call.
Status GtkTray::set_menu(const std::vector<TrayMenuItem>& menu) {
  if (!has_icon()) return no_icon();
  std::weak_ptr<Impl> weak = impl_;
  idle_call([weak, menu] {
    if (auto impl = weak.lock(); impl && impl->indicator) impl->apply_menu(menu);
  });
  return ok();
}

Status GtkTray::set_icon(const TrayImage& image) {
  if (!has_icon()) return no_icon();
  std::weak_ptr<Impl> weak = impl_;
  // The pixels are static pictures; the name is copied for the posted call.
  idle_call([weak, name = std::string(image.name), pixels = image.pixels] {
    auto impl = weak.lock();
    if (!impl || !impl->indicator) return;
    // The file is written before the indicator hears of its name; if that fails, the previous icon
    // stays.
    if (impl->write_icon({name, pixels})) impl->set_icon_full(impl->indicator, name.c_str(), name.c_str());
  });
  return ok();
}

// The text is set as the indicator's title, replacing the product name given at creation. Where
// the library has no title function, nothing changes and the result is still ok.
Status GtkTray::set_tooltip(const std::string& text) {
  if (!has_icon()) return no_icon();
  std::weak_ptr<Impl> weak = impl_;
  idle_call([weak, text] {
    auto impl = weak.lock();
    if (impl && impl->indicator && impl->set_title) impl->set_title(impl->indicator, text.c_str());
  });
  return ok();
}

}  // namespace kt::shell
