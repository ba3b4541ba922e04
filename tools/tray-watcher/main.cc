// tray-watcher watch | click ID | activate
//
// A notification area of its own on the session bus, for tests and the demo.
//   watch     owns the StatusNotifierWatcher and the notifications service and prints, per change,
//             one line: `item <title>`, `tooltip "<text>"`, `menu <id:label[:off] or -> ...>`,
//             `icon 16 dot=<rrggbb of the 16-pixel icon at (11,11)>`, `notify "<title>" "<text>"`
//             followed by `notify-hints image-data=<w>x<h>/<rowstride>/<alpha>/<bits>/<channels>/
//             <FNV-1a of the bytes, 8 hex digits> (or none) desktop-entry=<name>`, and `gone`
//             when the item leaves the bus. The menu is keyed by id as a menu client keys it: an
//             item whose id came before (the root's 0 too) is dropped, and an item is shown as its
//             GetGroupProperties answer gives it, `?<id>` when that or its GetProperty answer is
//             missing or they disagree. Runs until SIGTERM or SIGINT.
//   click ID  sends the menu event "clicked" for item ID of the registered item.
//   activate  calls the registered item's Activate.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format/format.h"
#include "desktop/tray/bus_names.h"
#include "tools/help/help.h"

namespace {

using namespace zivo::desktop::bus;

// FNV-1a, 32 bits: a short name for the bytes of a picture.
std::uint32_t Fnv1a(const void* data, size_t size) {
  // The offset basis and the prime are the 32-bit FNV-1a constants. Each byte is XORed in before
  // the multiply, which wraps modulo 2^32. With size 0 the loop never runs and the offset basis
  // itself is returned.
  std::uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i)
    h = (h ^ static_cast<const std::uint8_t*>(data)[i]) * 16777619u;
  return h;
}

// Flushing after every line lets a test that reads the pipe see each change as it is printed, not
// only when the buffer fills.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// sd-bus reports failure as a negative errno, hence strerror(-r). The result is always 1, so a
// caller can return it as the exit status.
int Fail(const char* step, int r) {
  std::fprintf(stderr, "tray-watcher: %s: %s\n", step, std::strerror(-r));
  return 1;
}

// Gives "" both when the property cannot be read and when it is an empty string, so callers cannot
// tell the two apart. value and error are freed on every path.
std::string ReadString(sd_bus* bus, const std::string& name, const std::string& path,
                       const char* interface, const char* property) {
  char* value = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string out;
  if (sd_bus_get_property_string(bus, name.c_str(), path.c_str(), interface, property, &error,
                                 &value) >= 0 &&
      value)
    out = value;
  free(value);
  sd_bus_error_free(&error);
  return out;
}

// One menu item as a dbusmenu client keeps it.
struct Item {
  int id = 0;
  // type and label stay empty when an answer leaves them out. A GetLayout node and a
  // GetGroupProperties answer both land in this same shape.
  std::string type, label;
  // Starts true, so an item whose properties omit "enabled" counts as enabled.
  bool enabled = true;
  std::vector<Item> children;
};

// The properties of an a{sv} into `item`; the rest is skipped.
void ReadProperties(sd_bus_message* m, Item& item) {
  // The caller must stand just before the a{sv}, and on return the message stands just after it.
  // Only label and type with a string variant, and enabled with a boolean variant, are kept. Any
  // other key, or one of these keys with another value type, is skipped whole.
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string_view k = key ? key : "";
    const char* contents = nullptr;
    // Peeking at the variant's contents first lets a wrongly typed value be skipped, rather than
    // failing the typed read and leaving the message in the middle of the entry.
    sd_bus_message_peek_type(m, nullptr, &contents);
    if ((k == "label" || k == "type") && contents && std::string_view(contents) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      (k == "label" ? item.label : item.type) = v ? v : "";
    } else if (k == "enabled" && contents && std::string_view(contents) == "b") {
      // Starts at 1, so a boolean read that fails leaves the item enabled.
      int v = 1;
      sd_bus_message_read(m, "v", "b", &v);
      item.enabled = v;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// Reads one (ia{sv}av) layout node into `item`, its children with it.
int ReadNode(sd_bus_message* m, Item& item) {
  // The enter result is returned as it is, and 0 means the next element is no such struct. The
  // caller then keeps nothing, while 1 means a node was read.
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0)
    return r;
  sd_bus_message_read(m, "i", &item.id);
  ReadProperties(m, item);
  // Children come as an array of variants, each variant wrapping one more (ia{sv}av) node, read by
  // recursion.
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    Item child;
    // A child that cannot be entered is dropped, but its variant is still exited, so the walk goes
    // on with the next sibling.
    if (ReadNode(m, child) > 0)
      item.children.push_back(std::move(child));
    sd_bus_message_exit_container(m);
  }
  // The first exit leaves the av and the second leaves this node's struct. The variant around a
  // child node is exited by the caller's loop.
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return 1;
}

// The items as a client keys them, by id: one whose id was met before (the root's 0 among them)
// takes the place of no other and is dropped with its children.
void KeyById(Item& item, std::set<int>& ids) {
  // ids is shared by the whole recursive walk, so an id claimed anywhere earlier in depth-first
  // order, not only among siblings, causes a later duplicate to be dropped.
  std::vector<Item> kept;
  for (Item& child : item.children) {
    // For example, root 0 with children 1, 0, 2, 1 keeps the first 1 and the 2. The child 0
    // matches the seeded root id, and the second 1 repeats, so both are dropped with their
    // subtrees.
    if (!ids.insert(child.id).second)
      continue;
    KeyById(child, ids);
    kept.push_back(std::move(child));
  }
  item.children = std::move(kept);
}

// The items in order, one line, each as the item answers for itself: `-` a separator,
// `ID:label[:off]` any other, `?ID` one whose GetGroupProperties and GetProperty answers are
// missing or do not agree with its place in the layout.
void PrintItems(const std::vector<Item>& items, const std::map<int, Item>& answered,
                const std::set<int>& agreed, std::string& out) {
  for (const Item& item : items) {
    // One out string is passed down the recursion, so a space goes before every item on the line
    // except the very first, children included.
    out += out.empty() ? "" : " ";
    const auto it = answered.find(item.id);
    // An item printed as ?ID, for example ?7, shows none of its layout properties, because only
    // the group answer is trusted for what is printed.
    if (it == answered.end() || !agreed.contains(item.id)) {
      out += "?" + std::to_string(item.id);
    } else {
      // Type, label and enabled come from the GetGroupProperties answer, not from the layout node.
      // For example, ids 1 "Open", 2 a separator and 3 "Quit" disabled print as "1:Open -
      // 3:Quit:off", and the separator shows no id.
      const Item& a = it->second;
      out += a.type == "separator"
                 ? std::string("-")
                 : std::to_string(a.id) + ":" + a.label + (a.enabled ? "" : ":off");
    }
    // Children follow their parent straight on the same line with no nesting mark, so the printed
    // line does not show depth.
    PrintItems(item.children, answered, agreed, out);
  }
}

// Collects every id of the kept tree in preorder. ReadMenu passes root.children, so the root's own
// id is never asked for.
void AllIds(const std::vector<Item>& items, std::vector<int>& out) {
  for (const Item& item : items) {
    out.push_back(item.id);
    AllIds(item.children, out);
  }
}

// Holds the state of the one registered item. The static bus callbacks reach it through the
// userdata pointer that Watch passes when it adds the vtables and the match.
struct Watcher {
  sd_bus* bus = nullptr;
  // Register sets this, and Forget clears it.
  std::string name;  // the registered item's bus name, "" when none
  // Forget leaves path as it is, but every Register sets it again before any read.
  std::string path;
  // Keyed by "item", "tooltip", "menu" and "icon". Each holds the last line printed for that kind.
  std::map<std::string, std::string> last;  // printed line by kind
  // The match slots for the current item's signals. Unref'ing each one in Forget removes its match
  // from the bus.
  std::vector<sd_bus_slot*> item_slots;
  // The last notification id handed out, so the first Notify answers 1.
  std::uint32_t notes = 0;

  void Print(const std::string& kind, const std::string& line) {
    // A line equal to the last one of its kind is not printed again, so a re-read after a signal
    // that changed nothing prints nothing.
    if (last[kind] == line)
      return;
    last[kind] = line;
    Say(line);
  }

  // Each call reads the title, tooltip, menu and icon again in that order, which is also the order
  // of the first lines after a registration.
  void Read() {
    if (name.empty())
      return;
    Print("item", "item " + ReadString(bus, name, path, kItemInterface, "Title"));
    ReadToolTip();
    ReadMenu();
    ReadIcon();
  }

  void ReadToolTip() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The (sa(iiay)ss) value holds an icon name, pixmaps, a title and a description, and the title
    // is what gets printed. If the read fails, nothing is printed and the last tooltip line stays
    // as it was.
    if (sd_bus_get_property(bus, name.c_str(), path.c_str(), kItemInterface, "ToolTip", &error,
                            &reply, "(sa(iiay)ss)") >= 0) {
      const char *icon = nullptr, *title = nullptr, *text = nullptr;
      if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0) {
        sd_bus_message_read(reply, "s", &icon);
        sd_bus_message_skip(reply, "a(iiay)");
        sd_bus_message_read(reply, "ss", &title, &text);
        Print("tooltip", "tooltip " + zivo::base::Quote(title ? title : ""));
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }

  void ReadIcon() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property(bus, name.c_str(), path.c_str(), kItemInterface, "IconPixmap", &error,
                            &reply, "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0) {
      while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int w = 0, h = 0;
        const void* data = nullptr;
        size_t size = 0;
        sd_bus_message_read(reply, "ii", &w, &h);
        sd_bus_message_read_array(reply, 'y', &data, &size);
        sd_bus_message_exit_container(reply);
        // Only 16 x 16 pixmaps with at least 1024 bytes are looked at. If none is present, no icon
        // line is printed, and each qualifying pixmap prints in turn, deduplicated by Print.
        if (w != 16 || h != 16 || size < 16 * 16 * 4)
          continue;
        // In a row-major image 16 pixels wide, pixel (11,11) starts at byte (11*16+11)*4 = 748.
        // Bytes 1 to 3 of its four are printed as rrggbb, and byte 0 is left out.
        const auto* px = static_cast<const std::uint8_t*>(data) + (11 * 16 + 11) * 4;
        // Six hex digits and the terminator fit in 8 bytes.
        char dot[8];
        std::snprintf(dot, sizeof dot, "%02x%02x%02x", px[1], px[2], px[3]);
        Print("icon", std::string("icon 16 dot=") + dot);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }

  void ReadMenu() {
    // When the Menu property is missing, no menu line is printed at all, not even an empty one.
    const std::string menu = MenuPath(bus, name, path);
    if (menu.empty())
      return;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Item root;
    // Asks for the layout from parent 0 with recursion depth -1, which means the whole tree. The
    // trailing 0 is the length of an empty property-name list, which asks for every property.
    const bool laid_out = sd_bus_call_method(bus, name.c_str(), menu.c_str(), kMenuInterface,
                                             "GetLayout", &error, &reply, "iias", 0, -1, 0) >= 0;
    if (laid_out) {
      std::uint32_t revision = 0;
      // The revision is read only to step past it to the root node.
      sd_bus_message_read(reply, "u", &revision);
      ReadNode(reply, root);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // The reply and error are released before this early return, so a failed GetLayout leaks
    // nothing and prints nothing.
    if (!laid_out)
      return;
    // Seeding the set with the root's id makes any descendant that reuses it get dropped.
    std::set<int> ids = {root.id};
    KeyById(root, ids);
    std::vector<int> wanted;
    AllIds(root.children, wanted);
    const std::map<int, Item> answered = GroupProperties(menu, wanted);
    // Each item's own answer agrees with the group's.
    std::set<int> agreed;
    for (const auto& [id, item] : answered) {
      // When the group answer gave no type, the item's own type answer must be "standard" for the
      // two to agree. Both the type and label calls must succeed, or the item prints as ?ID.
      const std::optional<std::string> type = Property(menu, id, "type");
      const std::optional<std::string> label = Property(menu, id, "label");
      if (type && label && *type == (item.type.empty() ? "standard" : item.type) &&
          *label == item.label)
        agreed.insert(id);
    }
    std::string line;
    PrintItems(root.children, answered, agreed, line);
    // An empty kept tree prints "menu " with nothing after it.
    Print("menu", "menu " + line);
  }

  // GetGroupProperties of `ids`, every property, by id.
  std::map<int, Item> GroupProperties(const std::string& menu, const std::vector<int>& ids) {
    std::map<int, Item> out;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The ids go as a raw int array, and the empty "as" (count 0) asks for every property. If any
    // step fails, the map comes back empty and every item prints as ?ID.
    if (sd_bus_message_new_method_call(bus, &call, name.c_str(), menu.c_str(), kMenuInterface,
                                       "GetGroupProperties") >= 0 &&
        sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(int)) >= 0 &&
        sd_bus_message_append(call, "as", 0) >= 0 &&
        sd_bus_call(bus, call, 0, &error, &reply) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ia{sv})") > 0) {
      while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
        Item item;
        sd_bus_message_read(reply, "i", &item.id);
        ReadProperties(reply, item);
        sd_bus_message_exit_container(reply);
        // emplace keeps the first answer when the same id appears twice in a reply.
        out.emplace(item.id, std::move(item));
      }
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }

  // GetProperty of one item's string property; none when it is not answered.
  std::optional<std::string> Property(const std::string& menu, int id, const char* property) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<std::string> out;
    const char* value = nullptr;
    // A value that is not a string variant fails the read and gives none, the same as a missing
    // answer.
    if (sd_bus_call_method(bus, name.c_str(), menu.c_str(), kMenuInterface, "GetProperty", &error,
                           &reply, "is", id, property) >= 0 &&
        sd_bus_message_read(reply, "v", "s", &value) >= 0 && value)
      out = value;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }

  // Static so that Act can find the menu path without a Watcher. It gives "" when Menu cannot be
  // read as an object path.
  static std::string MenuPath(sd_bus* bus, const std::string& name, const std::string& path) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string out;
    const char* menu = nullptr;
    if (sd_bus_get_property(bus, name.c_str(), path.c_str(), kItemInterface, "Menu", &error, &reply,
                            "o") >= 0 &&
        sd_bus_message_read(reply, "o", &menu) >= 0 && menu)
      out = menu;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }

  // After this, Read does nothing and GetItems answers an empty list until the next Register.
  // Clearing last makes the next item's first lines print even when they equal the old ones.
  void Forget() {
    for (sd_bus_slot* s : item_slots)
      sd_bus_slot_unref(s);
    item_slots.clear();
    name.clear();
    last.clear();
  }

  // Serves all four item matches, and the message itself is not read, since every signal causes a
  // full re-read.
  static int OnItemSignal(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<Watcher*>(data)->Read();
    return 0;
  }

  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(data);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
      return 0;
    // Only the registered name losing its owner counts, shown by an empty new owner. Other names,
    // and a handover to a new owner, are ignored.
    if (!self->name.empty() && self->name == name && (!new_owner || !*new_owner)) {
      // A copy is taken because Forget clears name before the signal is emitted.
      const std::string gone = self->name;
      self->Forget();
      sd_bus_emit_signal(self->bus, kWatcherPath, kWatcher, "StatusNotifierItemUnregistered", "s",
                         gone.c_str());
      Say("gone");
    }
    return 0;
  }

  static int Register(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(data);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0)
      return r;
    // Only one item is kept at a time, so a new registration drops the previous item's matches and
    // printed lines.
    self->Forget();
    // An argument that starts with '/' is an object path on the caller's own connection, so the
    // sender becomes the name. Otherwise the argument is a bus name, and the item sits at the
    // default path.
    if (service[0] == '/') {
      self->name = sd_bus_message_get_sender(m);
      self->path = service;
    } else {
      self->name = service;
      self->path = kItemPath;
    }
    // Its result is what this handler returns, even if the signal or the reads after it fail.
    r = sd_bus_reply_method_return(m, "");
    // For example ":1.42/StatusNotifierItem", which is the form GetItems answers and
    // RegisteredItem splits at the first '/'.
    const std::string entry = self->name + self->path;
    sd_bus_emit_signal(self->bus, kWatcherPath, kWatcher, "StatusNotifierItemRegistered", "s",
                       entry.c_str());
    for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
      sd_bus_slot* slot = nullptr;
      sd_bus_match_signal(self->bus, &slot, self->name.c_str(), self->path.c_str(), kItemInterface,
                          signal, &OnItemSignal, self);
      self->item_slots.push_back(slot);
    }
    sd_bus_slot* slot = nullptr;
    // The nullptr path matches LayoutUpdated from any object of the item's connection, because the
    // menu lives at whatever path its Menu property names.
    sd_bus_match_signal(self->bus, &slot, self->name.c_str(), nullptr, kMenuInterface,
                        "LayoutUpdated", &OnItemSignal, self);
    self->item_slots.push_back(slot);
    // Prints the first lines at once, without waiting for any signal.
    self->Read();
    return r;
  }

  static int RegisterHost(sd_bus_message* m, void*, sd_bus_error*) {
    // Host registration is accepted and nothing is kept, and IsStatusNotifierHostRegistered
    // answers true regardless.
    return sd_bus_reply_method_return(m, "");
  }

  static int GetItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* data, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(data);
    // The value is either an empty list or exactly one entry.
    if (self->name.empty())
      return sd_bus_message_append(reply, "as", 0);
    return sd_bus_message_append(reply, "as", 1, (self->name + self->path).c_str());
  }
  static int GetTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int GetZero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  static int Notify(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(data);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    // Reads the app name, replaces id, icon, summary and body. The actions are skipped, and the
    // hints are walked below.
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0)
      return r;
    sd_bus_message_skip(m, "as");
    // image stays "none" and entry stays "" when the hints lack them or give them another type.
    std::string image = "none", entry;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const std::string_view k = key ? key : "";
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, nullptr, &contents);
      const std::string_view type = contents ? contents : "";
      // Only an image-data hint of exactly (iiibiiay) is decoded, holding width, height,
      // rowstride, has-alpha, bits per sample, channels and then the bytes.
      if (k == "image-data" && type == "(iiibiiay)") {
        int w = 0, h = 0, stride = 0, alpha = 0, bits = 0, channels = 0;
        const void* data = nullptr;
        size_t size = 0;
        sd_bus_message_enter_container(m, 'v', "(iiibiiay)");
        sd_bus_message_enter_container(m, 'r', "iiibiiay");
        sd_bus_message_read(m, "iiibii", &w, &h, &stride, &alpha, &bits, &channels);
        sd_bus_message_read_array(m, 'y', &data, &size);
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        // For example, a 2 x 2 image with alpha, 8 bits and 4 channels, rowstride 8, prints
        // "2x2/8/1/8/4/" followed by the 8 hex digits of Fnv1a over its 16 bytes.
        image = fmt::format("{}x{}/{}/{}/{}/{}/{:08x}", w, h, stride, alpha, bits, channels,
                            Fnv1a(data, size));
      } else if (k == "desktop-entry" && type == "s") {
        const char* v = nullptr;
        sd_bus_message_read(m, "v", "s", &v);
        entry = v ? v : "";
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // Both lines print for every notification, without the deduplication that Print applies to
    // item lines.
    Say("notify " + zivo::base::Quote(summary) + " " + zivo::base::Quote(body));
    Say("notify-hints image-data=" + image + " desktop-entry=" + entry);
    // The reply id is the incremented counter: 1, 2, 3 and so on over the life of the process.
    return sd_bus_reply_method_return(m, "u", ++self->notes);
  }
  static int Capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "as", 1, "body");
  }
  static int ServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "tray-watcher", "zivo", "1", "1.2");
  }
  static int CloseNotification(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }
};

// The watcher interface is served at kWatcherPath under the same name as the bus name. All its
// handlers get the Watcher through the userdata given in Watch.
const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Watcher::Register, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", Watcher::RegisterHost, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Watcher::GetItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", Watcher::GetTrue, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", Watcher::GetZero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

// Notify's signature ends with an int that the handler leaves unread after the hints.
const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Watcher::Notify, 0),
    SD_BUS_METHOD("GetCapabilities", "", "as", Watcher::Capabilities, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", Watcher::ServerInformation, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", Watcher::CloseNotification, 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END,
};

// Set only by the signal handler and read by the loop in Watch.
volatile sig_atomic_t stop = 0;

int Watch(sd_bus* bus) {
  Watcher w{bus};
  int r;
  // The objects and the NameOwnerChanged match are in place before either name is requested, so a
  // call that arrives once a name is owned finds its handler.
  if ((r = sd_bus_add_object_vtable(bus, nullptr, kWatcherPath, kWatcher, kWatcherVtable, &w)) < 0)
    return Fail("watcher object", r);
  if ((r = sd_bus_add_object_vtable(bus, nullptr, kNotificationsPath, kNotifications,
                                    kNotificationsVtable, &w)) < 0)
    return Fail("notifications object", r);
  if ((r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", &Watcher::OnOwnerChanged,
                               &w)) < 0)
    return Fail("match", r);
  if ((r = sd_bus_request_name(bus, kWatcher, 0)) < 0)
    return Fail("request watcher name", r);
  if ((r = sd_bus_request_name(bus, kNotifications, 0)) < 0)
    return Fail("request notifications name", r);
  struct sigaction sa {};
  // A captureless lambda converts to the plain function pointer that sa_handler takes. It only
  // sets the flag.
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  while (!stop) {
    // Each sd_bus_process call handles at most one piece of work and returns > 0 when it did some,
    // so the loop keeps processing until it returns 0 and only then waits.
    r = sd_bus_process(bus, nullptr);
    if (r < 0)
      return Fail("process", r);
    if (r > 0)
      continue;
    // Waits with no timeout. SIGTERM or SIGINT interrupts the wait with -EINTR, and the loop
    // condition then sees stop.
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR)
      return Fail("wait", r);
  }
  return 0;
}

// The registered item as (bus name, path), from the watcher.
std::optional<std::pair<std::string, std::string>> RegisteredItem(sd_bus* bus) {
  char** items = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::optional<std::pair<std::string, std::string>> out;
  if (sd_bus_get_property_strv(bus, kWatcher, kWatcherPath, kWatcher,
                               "RegisteredStatusNotifierItems", &error, &items) >= 0 &&
      items && items[0]) {
    const std::string entry = items[0];
    const auto slash = entry.find('/');
    // ":1.42/StatusNotifierItem" splits into ":1.42" and "/StatusNotifierItem". An entry with no
    // '/' is taken whole as the name, with the default path.
    out = {entry.substr(0, slash),
           slash == std::string::npos ? "/StatusNotifierItem" : entry.substr(slash)};
  }
  // The strv from sd-bus is freed string by string, then the array itself.
  for (char** p = items; p && *p; ++p)
    free(*p);
  free(items);
  sd_bus_error_free(&error);
  return out;
}

int Act(sd_bus* bus, std::optional<int> click) {
  const auto item = RegisteredItem(bus);
  if (!item) {
    std::fprintf(stderr, "tray-watcher: no item is registered\n");
    return 1;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r;
  if (click) {
    const std::string menu = Watcher::MenuPath(bus, item->first, item->second);
    // The arguments are the item id, the event id "clicked", a variant holding an empty string,
    // and timestamp 0. No reply message is kept.
    r = sd_bus_call_method(bus, item->first.c_str(), menu.c_str(), kMenuInterface, "Event", &error,
                           nullptr, "isvu", *click, "clicked", "s", "", 0u);
  } else {
    // Activate takes x and y, sent here as 0, 0.
    r = sd_bus_call_method(bus, item->first.c_str(), item->second.c_str(), kItemInterface,
                           "Activate", &error, nullptr, "ii", 0, 0);
  }
  if (r < 0) {
    // The bus error's message is preferred when the call carried one, with the errno text as the
    // fallback.
    std::fprintf(stderr, "tray-watcher: %s\n", error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    return 1;
  }
  return 0;
}

}  // namespace

constexpr std::string_view kUsage = "usage: tray-watcher watch | click ID | activate\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  const std::string_view command = argc > 1 ? argv[1] : "";
  // click needs an ID argument. Anything else, including no command at all, prints the usage and
  // exits 2.
  if (command != "watch" && command != "activate" && !(command == "click" && argc > 2)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0)
    return Fail("session bus", r);
  if (command == "watch")
    r = Watch(bus);
  else if (command == "click")
    r = Act(bus, std::atoi(argv[2]));
  else
    r = Act(bus, std::nullopt);
  // Flushes anything still queued, such as the reply to a last call, before closing.
  sd_bus_flush_close_unref(bus);
  return r;
}
