// The StatusNotifierItem and its menu on the session bus (bus_names.h); balloons go to the
// notifications service.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sessionbus/session_bus.h"
#include "desktop/tray/bus_names.h"
#include "desktop/tray/tray_backend.h"
#include "desktop/tray/tray_icon.h"

namespace zivo::desktop {

namespace {

using namespace bus;

// The notice's icon, in pixels: large enough for a notification server to scale down.
constexpr int kNoticeIconSize = 64;
// The desktop entry's name, without ".desktop", as the notice's hint gives it.
constexpr char kDesktopEntry[] = "zivo";

// Whether an applications/zivo.desktop is installed in one of the data folders of the XDG base
// directories (the user's, then the system's).
bool HasDesktopEntry() {
  // Only absolute folders count: XDG_DATA_HOME when it starts with '/', otherwise
  // $HOME/.local/share.
  std::vector<std::string> dirs;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/')
    dirs.push_back(home);
  else if (const char* user = std::getenv("HOME"); user && *user == '/')
    dirs.push_back(std::string(user) + "/.local/share");
  const char* system = std::getenv("XDG_DATA_DIRS");
  // An unset or empty XDG_DATA_DIRS falls back to /usr/local/share:/usr/share.
  std::string_view list = system && *system ? system : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    // Relative entries are not part of the list.
    if (!dir.empty() && dir.front() == '/')
      dirs.emplace_back(dir);
    // After the last entry colon is npos, which empties the list and ends the loop; an empty entry
    // such as the one between "::" fails the check above.
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  for (const std::string& dir : dirs) {
    struct stat st {};
    // Only a regular file counts; stat follows symlinks, so a link to such a file counts too.
    if (stat((dir + "/applications/" + kDesktopEntry + ".desktop").c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

// The item `id` of the tree below `root`, `root` itself for its id; separators are items too.
const TrayMenuItem* FindItem(const TrayMenuItem& root, int id) {
  // Searches depth first in menu order, and the first match wins; the synthetic root from Root()
  // has id 0, so id 0 finds the whole menu.
  if (root.id == id)
    return &root;
  for (const TrayMenuItem& item : root.children) {
    if (const TrayMenuItem* found = FindItem(item, id))
      return found;
  }
  return nullptr;
}

// a{sv} of one menu item.
int AppendItemProperties(sd_bus_message* m, const TrayMenuItem& item) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0)
    return r;
  auto add_string = [&](const char* key, const std::string& value) {
    return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
  };
  auto add_bool = [&](const char* key, bool value) {
    return sd_bus_message_append(m, "{sv}", key, "b", static_cast<int>(value));
  };
  // A separator carries only its type. Any other item carries its label, plus enabled=false and
  // children-display only when they differ from the defaults that GetProperty reports.
  if (item.separator) {
    r = add_string("type", "separator");
  } else {
    r = add_string("label", item.label);
    if (r >= 0 && !item.enabled)
      r = add_bool("enabled", false);
    if (r >= 0 && !item.children.empty())
      r = add_string("children-display", "submenu");
  }
  if (r < 0)
    return r;
  return sd_bus_message_close_container(m);
}

// (ia{sv}av) of an item and its children down to `depth` levels (-1: all).
int AppendLayout(sd_bus_message* m, const TrayMenuItem& item, int depth) {
  // Each node is (id, properties, children), and each child is wrapped in a variant holding the
  // same structure.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r < 0)
    return r;
  if ((r = sd_bus_message_append(m, "i", item.id)) < 0)
    return r;
  if ((r = AppendItemProperties(m, item)) < 0)
    return r;
  if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0)
    return r;
  // Depth 0 sends the node with an empty child array. A negative depth passes -1 down and sends
  // the whole tree; depth 2 sends two levels of children.
  if (depth != 0) {
    for (const TrayMenuItem& child : item.children) {
      if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0)
        return r;
      if ((r = AppendLayout(m, child, depth < 0 ? -1 : depth - 1)) < 0)
        return r;
      if ((r = sd_bus_message_close_container(m)) < 0)
        return r;
    }
  }
  // Closes the child array, then the node's structure.
  if ((r = sd_bus_message_close_container(m)) < 0)
    return r;
  return sd_bus_message_close_container(m);
}

class StatusNotifierItem final : public TrayBackend {
 public:
  explicit StatusNotifierItem(sd_bus* bus) : bus_(bus) {
    // With pid 4242 this gives org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // A new owner of the watcher's name is a notification area that (re)started.
    sd_bus_match_signal(bus_, &watch_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &OnOwnerChanged, this);
    // Two seconds, given in sd-bus's microseconds, is the default limit for blocking method calls
    // such as RegisterStatusNotifierItem in Add.
    sd_bus_set_method_call_timeout(bus_, 2'000'000);
    // What the owner watches: the bus, and a kick for the messages a blocking call read into
    // sd-bus's queue, which leave the bus's descriptor quiet.
    wake_fd_ = epoll_create1(EPOLL_CLOEXEC);
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The bus descriptor and the eventfd share one epoll set, so the owner waits on the single
    // descriptor from EventFd for either of them.
    for (int fd : {sd_bus_get_fd(bus_), kick_fd_}) {
      epoll_event e{.events = EPOLLIN, .data = {.fd = fd}};
      epoll_ctl(wake_fd_, EPOLL_CTL_ADD, fd, &e);
    }
  }
  ~StatusNotifierItem() override {
    // The name and objects are dropped first, while the bus is still open; then the match slot
    // goes, the bus is flushed and closed, and last the two descriptors.
    Remove();
    sd_bus_slot_unref(watch_slot_);
    sd_bus_flush_close_unref(bus_);
    close(kick_fd_);
    close(wake_fd_);
  }

  bool Add(const TrayView& view) override {
    // The view is stored before anything is exported, so the first property reads see it, and the
    // revision is raised so this layout differs from any sent before.
    view_ = view;
    ++revision_;
    // A null item_slot_ means nothing is exported, either on first use or after Remove; with the
    // objects still in place this step is skipped.
    if (!item_slot_) {
      if (sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, kItemVtable,
                                   this) < 0 ||
          sd_bus_add_object_vtable(bus_, &menu_slot_, kMenuPath, kMenuInterface, kMenuVtable,
                                   this) < 0) {
        // Remove releases whichever slot was made, so a failure leaves no object half registered.
        Remove();
        return false;
      }
    }
    if (!named_) {
      const int r = sd_bus_request_name(bus_, name_.c_str(), 0);
      // -EALREADY means this process already owns the name, so it counts as success.
      if (r < 0 && r != -EALREADY) {
        std::fprintf(stderr, "[zivo] tray: request name: %s\n", std::strerror(-r));
        return false;
      }
      named_ = true;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A blocking call to the watcher. Its error detail is freed unread, and only r decides what
    // Add returns.
    const int r =
        sd_bus_call_method(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           &error, nullptr, "s", name_.c_str());
    sd_bus_error_free(&error);
    // One wake, so Process drains anything the call above left queued.
    Kick();
    return r >= 0;
  }

  void Update(const TrayView& view) override {
    // Compared before view_ is replaced; afterwards both sides would be the new menu.
    const bool menu_changed = !SameMenu(view.menu, view_.menu);
    view_ = view;
    // Both signals are emitted on every update, whether or not the icon or tooltip changed.
    for (const char* signal : {"NewIcon", "NewToolTip"})
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, signal, "");
    // Only a changed menu tree raises the revision and emits LayoutUpdated, naming parent 0 (the
    // root), so icon-only updates leave the layout revision alone.
    if (menu_changed) {
      ++revision_;
      sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
    }
    // Flushes so the signals are written now rather than at the next Process.
    sd_bus_flush(bus_);
  }

  void Remove() override {
    if (named_) {
      sd_bus_release_name(bus_, name_.c_str());
      named_ = false;
    }
    // sd_bus_slot_unref accepts null and returns null, so Remove can run twice and a later Add
    // sees the slots as unregistered and exports again.
    item_slot_ = sd_bus_slot_unref(item_slot_);
    menu_slot_ = sd_bus_slot_unref(menu_slot_);
    sd_bus_flush(bus_);
  }

  void Notify(const std::string& title, const std::string& text) override {
    sd_bus_message* m = nullptr;
    // Notify's arguments in order: app name, replaces-id 0 for a new notice, app icon "", summary,
    // body, an empty action list, the hints, and then timeout -1 for the server's default.
    if (sd_bus_message_new_method_call(bus_, &m, kNotifications, kNotificationsPath, kNotifications,
                                       "Notify") >= 0 &&
        sd_bus_message_append(m, "susssas", "Zivo", 0u, "", title.c_str(), text.c_str(), 0) >= 0 &&
        AppendNoticeHints(m) >= 0 && sd_bus_message_append(m, "i", -1) >= 0) {
      // Fire and forget: the UI thread does not wait for the notification to show.
      sd_bus_send(bus_, m, nullptr);
      sd_bus_flush(bus_);
    }
    // Runs on every path, including when creating or filling the message failed part way.
    sd_bus_message_unref(m);
  }

  // The notice's picture, the program's own icon, as any notification server can show it (the
  // image itself rather than a name that only an icon theme would know), and its desktop entry
  // where the install laid one out.
  static int AppendNoticeHints(sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0)
      return r;
    const window::IconImage icon = ProgramIcon(kNoticeIconSize);
    std::vector<std::uint8_t> rgba;
    rgba.reserve(icon.argb.size() * 4);
    // Puts each ARGB pixel out as R, G, B, A bytes, the order the rowstride and 4 channels
    // declared below describe.
    for (std::uint32_t px : icon.argb)
      for (int shift : {16, 8, 0, 24})
        rgba.push_back(static_cast<std::uint8_t>(px >> shift));
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
        (r = sd_bus_message_append(m, "s", "image-data")) < 0 ||
        (r = sd_bus_message_open_container(m, 'v', "(iiibiiay)")) < 0 ||
        (r = sd_bus_message_open_container(m, 'r', "iiibiiay")) < 0 ||
        (r = sd_bus_message_append(m, "iiibii", icon.size, icon.size, icon.size * 4, 1, 8, 4)) <
            0 ||
        (r = sd_bus_message_append_array(m, 'y', rgba.data(), rgba.size())) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0 || (r = sd_bus_message_close_container(m)) < 0)
      return r;
    // The desktop-entry hint is added only when the .desktop file is found, and the folders are
    // searched again for each notice.
    if (HasDesktopEntry() &&
        (r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", kDesktopEntry)) < 0)
      return r;
    return sd_bus_message_close_container(m);
  }

  int EventFd() const override { return wake_fd_; }
  void Process() override {
    std::uint64_t kicks;
    // Reads the eventfd until the nonblocking read fails, so one wake consumes any number of
    // Kicks.
    while (read(kick_fd_, &kicks, sizeof kicks) > 0) {
    }
    // sd_bus_process returns a positive value while it handled something, so this loop runs until
    // nothing is left.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    sd_bus_flush(bus_);
  }

 private:
  void Kick() {
    const std::uint64_t one = 1;
    (void)!write(kick_fd_, &one, sizeof one);
  }

  // Compares every field the layout exposes and recurses into children; any difference in id,
  // label, enabled, separator or tree shape counts as a changed menu.
  static bool SameMenu(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].id != b[i].id || a[i].label != b[i].label || a[i].enabled != b[i].enabled ||
          a[i].separator != b[i].separator || !SameMenu(a[i].children, b[i].children))
        return false;
    return true;
  }
  static StatusNotifierItem& Of(void* data) { return *static_cast<StatusNotifierItem*>(data); }

  // A synthetic root with id 0 whose children are the view's top-level items, so lookups for id 0
  // address the whole menu.
  TrayMenuItem Root() const { return {.id = 0, .children = view_.menu}; }

  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
      return 0;
    StatusNotifierItem& self = Of(data);
    // Acts only on the watcher's name, and only when it gains an owner; an empty new owner means
    // the name was released, which is ignored.
    if (std::strcmp(name, kWatcher) == 0 && new_owner && *new_owner && self.events_.shell_restarted)
      self.events_.shell_restarted();
    return 0;
  }

  // --- the item ---
  static int GetString(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* data, sd_bus_error*) {
    (void)data;
    const std::string_view p = property;
    // IconName, IconThemePath, OverlayIconName, AttentionIconName and AttentionMovieName share
    // this getter and receive "".
    const char* value = p == "Category" ? "ApplicationStatus"
                        : p == "Id"     ? "zivo"
                        : p == "Title"  ? "Zivo"
                        : p == "Status" ? "Active"
                                        : "";
    return sd_bus_message_append(reply, "s", value);
  }
  static int GetPixmap(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* data, sd_bus_error*) {
    // Only IconPixmap returns the view's icons; OverlayIconPixmap and AttentionIconPixmap share
    // this getter and receive an empty array.
    const bool ours = std::string_view(property) == "IconPixmap";
    return AppendPixmaps(reply, ours ? Of(data).view_.icons : std::vector<window::IconImage>{});
  }
  static int AppendPixmaps(sd_bus_message* reply, const std::vector<window::IconImage>& icons) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0)
      return r;
    for (const window::IconImage& icon : icons) {
      // ARGB32 in network byte order, straight alpha.
      std::vector<std::uint8_t> bytes;
      bytes.reserve(icon.argb.size() * 4);
      // Taking the high byte first writes A, R, G, B for each pixel.
      for (std::uint32_t px : icon.argb)
        for (int shift : {24, 16, 8, 0})
          bytes.push_back(static_cast<std::uint8_t>(px >> shift));
      if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0 ||
          (r = sd_bus_message_append(reply, "ii", icon.size, icon.size)) < 0 ||
          (r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size())) < 0 ||
          (r = sd_bus_message_close_container(reply)) < 0)
        return r;
    }
    return sd_bus_message_close_container(reply);
  }
  static int GetToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // The tooltip structure: icon name "", no pixmaps, the view's tooltip as its title, and an
    // empty description.
    if (r < 0 || (r = sd_bus_message_append(reply, "s", "")) < 0 ||
        (r = AppendPixmaps(reply, {})) < 0 ||
        (r = sd_bus_message_append(reply, "ss", Of(data).view_.tooltip.c_str(), "")) < 0)
      return r;
    return sd_bus_message_close_container(reply);
  }
  static int GetMenuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  static int GetFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }
  static int GetZero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int Activate(sd_bus_message* m, void* data, sd_bus_error*) {
    StatusNotifierItem& self = Of(data);
    // The handler runs before the empty reply is sent.
    if (self.events_.activate)
      self.events_.activate();
    return sd_bus_reply_method_return(m, "");
  }
  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) {
    // SecondaryActivate, ContextMenu and Scroll share this handler: they get an empty reply and
    // nothing else happens.
    return sd_bus_reply_method_return(m, "");
  }

  // --- the menu ---
  static int GetLayout(sd_bus_message* m, void* data, sd_bus_error* error) {
    int parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0)
      return r;
    StatusNotifierItem& self = Of(data);
    // Root() returns a copy of the menu, so FindItem's pointer stays valid for the rest of this
    // call.
    const TrayMenuItem root = self.Root();
    const TrayMenuItem* item = FindItem(root, parent);
    if (!item)
      return sd_bus_error_set(error, "com.canonical.dbusmenu.Error", "no such item");
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0)
      return r;
    if ((r = sd_bus_message_append(reply, "u", self.revision_)) >= 0 &&
        (r = AppendLayout(reply, *item, depth)) >= 0)
      r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int GetGroupProperties(sd_bus_message* m, void* data, sd_bus_error*) {
    std::vector<int> ids;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    if (r < 0)
      return r;
    int id;
    // Reads ids until the array ends, where read returns 0. The requested property names that
    // follow are not read, and each found item gets its full property set.
    while ((r = sd_bus_message_read(m, "i", &id)) > 0)
      ids.push_back(id);
    sd_bus_message_exit_container(m);
    StatusNotifierItem& self = Of(data);
    const TrayMenuItem root = self.Root();
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0)
      return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    // Unknown ids are left out of the reply. Once an append fails, r stays negative, later ids are
    // skipped, and that error is returned without sending.
    for (int want : ids) {
      const TrayMenuItem* item = FindItem(root, want);
      if (!item || r < 0)
        continue;
      if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) >= 0 &&
          (r = sd_bus_message_append(reply, "i", want)) >= 0 &&
          (r = AppendItemProperties(reply, *item)) >= 0)
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0 && (r = sd_bus_message_close_container(reply)) >= 0)
      r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int GetProperty(sd_bus_message* m, void* data, sd_bus_error* error) {
    int id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0)
      return r;
    const TrayMenuItem root = Of(data).Root();
    const TrayMenuItem* item = FindItem(root, id);
    if (!item)
      return sd_bus_error_set(error, "com.canonical.dbusmenu.Error", "no such item");
    // What GetGroupProperties gives the item, or the protocol's default where it gives none.
    const std::string_view n = name;
    if (n == "type")
      return sd_bus_reply_method_return(m, "v", "s", item->separator ? "separator" : "standard");
    if (n == "label")
      return sd_bus_reply_method_return(m, "v", "s", item->separator ? "" : item->label.c_str());
    // A separator reads as enabled whatever its field holds, in line with GetGroupProperties,
    // which sends no enabled key for it.
    if (n == "enabled")
      return sd_bus_reply_method_return(m, "v", "b",
                                        static_cast<int>(item->separator || item->enabled));
    if (n == "children-display")
      return sd_bus_reply_method_return(
          m, "v", "s", !item->separator && !item->children.empty() ? "submenu" : "");
    return sd_bus_error_set(error, "com.canonical.dbusmenu.Error", "no such property");
  }
  void Clicked(int id, const char* event) {
    // Only a "clicked" event on a real item reaches the handler, since id 0 is the synthetic root;
    // other event names are ignored.
    if (std::string_view(event) == "clicked" && events_.menu && id != 0) {
      const TrayMenuItem root = Root();
      const TrayMenuItem* item = FindItem(root, id);
      // Separators, disabled items and items with a submenu do not fire, even when a host sends
      // clicked for them.
      if (item && !item->separator && item->enabled && item->children.empty())
        events_.menu(id);
    }
  }
  static int Event(sd_bus_message* m, void* data, sd_bus_error*) {
    int id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0)
      return r;
    const std::string what = event;
    // Answer first: the command may take the menu away.
    r = sd_bus_reply_method_return(m, "");
    Of(data).Clicked(id, what.c_str());
    return r;
  }
  static int EventGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    std::vector<std::pair<int, std::string>> events;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0)
      return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int id = 0;
      const char* event = nullptr;
      sd_bus_message_read(m, "is", &id, &event);
      // A missing event name becomes "", which Clicked treats as no click.
      events.emplace_back(id, event ? event : "");
      // Each entry's data variant and timestamp are skipped; only the id and event name are kept.
      sd_bus_message_skip(m, "vu");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // Replies with an empty list of unknown ids before running the clicks in order, as Event does.
    r = sd_bus_reply_method_return(m, "ai", 0);
    for (const auto& [id, event] : events)
      Of(data).Clicked(id, event.c_str());
    return r;
  }
  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    // Replies false for every id it is asked about.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty arrays: no items to update and no unknown ids.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }
  static int GetVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  static int GetMenuString(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void*, sd_bus_error*) {
    // Status is "normal"; TextDirection, the other property on this getter, is "ltr".
    return sd_bus_message_append(reply, "s",
                                 std::string_view(property) == "Status" ? "normal" : "ltr");
  }
  static int GetNoPaths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  sd_bus* bus_;
  // The epoll set handed out by EventFd, holding both the bus and kick_fd_.
  int wake_fd_ = -1;
  // The nonblocking eventfd that Kick writes to and Process drains.
  int kick_fd_ = -1;
  std::string name_;
  // Whether the well-known name is held, so Add requests it and Remove releases it only once each.
  bool named_ = false;
  sd_bus_slot* watch_slot_ = nullptr;
  // Non-null while the item object is exported; Add checks it to decide whether to export.
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  TrayView view_;
  // The layout revision sent by GetLayout and LayoutUpdated; Add raises it, and so does an Update
  // whose menu changed.
  std::uint32_t revision_ = 0;
};

// Only IconPixmap and ToolTip are declared as changing; every other property is constant.
const sd_bus_vtable StatusNotifierItem::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", GetZero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetPixmap, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("OverlayIconName", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", GetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetToolTip, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("ItemIsMenu", "b", GetFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", GetMenuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", Ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// All four properties are constant; menu changes are announced by the LayoutUpdated signal that
// Update emits.
const sd_bus_vtable StatusNotifierItem::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", GetVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", GetMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", GetNoPaths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", Event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::unique_ptr<TrayBackend> OpenStatusNotifierItem() {
  sd_bus* bus = nullptr;
  const int r = OpenSessionBus(&bus);
  if (r < 0) {
    // The failure is logged and null returned; OpenSessionBus gives a negative errno, so it is
    // negated for strerror.
    std::fprintf(stderr, "[zivo] tray: no session bus: %s\n", std::strerror(-r));
    return nullptr;
  }
  // The item takes over the bus and closes it in its destructor.
  return std::make_unique<StatusNotifierItem>(bus);
}

}  // namespace zivo::desktop
