/*
 * Tests TrayIcon against ModelTray: the menu and tooltip for each state, that every menu id is its
 * own, how clicks and activation become commands, how a refused or lost icon is added again, how
 * texts are cut and made valid, and the badge's pixels. Most tests build a Fixture, set a status
 * and read back what the model was given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "desktop/tray/tray_icon.h"

namespace zivo::desktop {
namespace {

// The menu as one line, as tray-watcher prints it.
std::string Line(const std::vector<TrayMenuItem>& items) {
  // Separators print as "-", items as "id:label" with ":off" when disabled, and a submenu follows
  // its parent flat, e.g. "100:Pause 105:5 min 115:15 min 160:1 hour".
  std::string out;
  for (const TrayMenuItem& item : items) {
    out += out.empty() ? "" : " ";
    out += item.separator
               ? "-"
               : std::to_string(item.id) + ":" + item.label + (item.enabled ? "" : ":off");
    if (!item.children.empty())
      out += " " + Line(item.children);
  }
  return out;
}

// tray is declared before icon, so the icon is built after the model and destroyed before it, and
// its destructor still finds the backend alive.
struct Fixture {
  ModelTray tray;
  std::vector<std::string> commands;
  // Each command is recorded as "name value", e.g. "pause 15".
  TrayIcon icon{tray, [this](const std::string& c, int v) {
                  commands.push_back(c + " " + std::to_string(v));
                }};
};

TEST(TrayIcon, MenuAndTooltipFollowTheState) {
  // The empty "pause15" label checks the fallback: the menu still shows "15 min".
  const std::map<std::string, std::string> connected = {{"status", "Connected"}, {"pause15", ""}};
  struct Case {
    std::string state, server;
    std::map<std::string, std::string> labels;
    std::string menu, tooltip;
  } cases[] = {
      {"", "", {}, "1:Zivo:off - 2:Connect - 4:Open Zivo 5:Quit", "Zivo · "},
      {"on", "Frankfurt", connected,
       "1:Connected · Frankfurt:off - 3:Disconnect 100:Pause 105:5 min 115:15 min 160:1 hour - "
       "4:Open Zivo 5:Quit",
       "Zivo · Connected · Frankfurt"},
      {"connecting",
       "",
       {{"status", "Connecting"}},
       "1:Connecting:off - 3:Disconnect - 4:Open Zivo 5:Quit",
       "Zivo · Connecting"},
      {"paused",
       "Oslo",
       {},
       "1:Zivo · Oslo:off - 2:Connect 3:Disconnect - 4:Open Zivo 5:Quit",
       "Zivo ·  · Oslo"},
      {"error",
       "",
       {{"connect", "Verbinden"}, {"open", "Öffnen"}, {"quit", ""}},
       "1:Zivo:off - 2:Verbinden - 4:Öffnen 5:Quit",
       "Zivo · "},
  };
  // A fresh Fixture per case, so no state or label from an earlier case leaks in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Fixture f;
    f.icon.SetTrayStatus(c.state, c.server, c.labels);
    EXPECT_EQ(Line(f.tray.view().menu), c.menu);
    EXPECT_EQ(f.tray.view().tooltip, c.tooltip);
    EXPECT_EQ(f.icon.state(), c.state.empty() ? "off" : c.state);
  }
}

// Menu clients key items by id: every item, separators and submenu items too, has one of its
// own, and none has the root's 0, in every state's menu.
TEST(TrayIcon, EveryMenuItemHasAnIdOfItsOwn) {
  // "error" stands for every state that falls to the Connect-only branch.
  for (const char* state : {"off", "on", "connecting", "paused", "error"}) {
    SCOPED_TRACE(state);
    Fixture f;
    f.icon.SetTrayStatus(state, "Oslo", {});
    std::vector<int> ids;
    int separators = 0;
    std::function<void(const std::vector<TrayMenuItem>&)> walk =
        [&](const std::vector<TrayMenuItem>& items) {
          for (const TrayMenuItem& item : items) {
            ids.push_back(item.id);
            separators += item.separator;
            walk(item.children);
          }
        };
    walk(f.tray.view().menu);
    // Every state's menu has exactly the two separators.
    EXPECT_EQ(separators, 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
    std::sort(ids.begin(), ids.end());
    // After sorting, any duplicate id would sit next to its twin.
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end())
        << ::testing::PrintToString(ids);
    // A separator chosen is no command.
    for (const TrayMenuItem& item : f.tray.view().menu) {
      if (item.separator)
        f.tray.Click(item.id);
    }
    EXPECT_TRUE(f.commands.empty());
  }
}

TEST(TrayIcon, MenuItemsAndActivateBecomeCommands) {
  Fixture f;
  // Ids 1, 100 and 7 add nothing, so eight commands are expected, the last one from Activate.
  for (int id : {2, 3, 4, 5, 105, 115, 160, 1, 100, 7})
    f.tray.Click(id);
  f.tray.Activate();
  EXPECT_EQ(f.commands, (std::vector<std::string>{"connect 0", "disconnect 0", "open 0", "quit 0",
                                                  "pause 5", "pause 15", "pause 60", "open 0"}));
}

// Adds here: the constructor (1, refused), SetTrayStatus (2, refused), ShowBalloon (3, taken), the
// shell restart (4).
TEST(TrayIcon, ARefusedIconIsAddedAgainAtTheNextStatusOrBalloon) {
  ModelTray tray;
  tray.set_refuse(true);
  TrayIcon icon(tray, [](const std::string&, int) {});
  EXPECT_FALSE(icon.added());
  icon.SetTrayStatus("on", "", {});
  EXPECT_FALSE(icon.added());
  EXPECT_EQ(tray.adds(), 2);
  tray.set_refuse(false);
  icon.ShowBalloon("T", "B");
  EXPECT_TRUE(icon.added());
  // The state is "on" but there is no status label, so the tooltip is the bare one with its
  // trailing dot.
  EXPECT_EQ(tray.view().tooltip, "Zivo · ");
  EXPECT_EQ(tray.notes().size(), 1u);
  tray.ShellRestarted();  // the notification area came back
  EXPECT_EQ(tray.adds(), 4);
  icon.RemoveIcon();
  EXPECT_FALSE(tray.shown());
}

TEST(TrayIcon, TextsAreCutAtWholeCodePointsAndMadeValid) {
  Fixture f;
  // 11 units before the server and 115 of it: U+1F600, two units, would end at 128.
  const std::string server = std::string(115, 's') + "\xf0\x9f\x98\x80";
  f.icon.SetTrayStatus("on", server, {{"status", "\xff"}});
  // 11 units come before the server and 115 in it make 126; the last code point, two units, would
  // end at 128 and is dropped whole.
  EXPECT_EQ(f.tray.view().tooltip, "Zivo · \xef\xbf\xbd · " + std::string(115, 's'));
  f.icon.ShowBalloon(std::string(62, 't') + "\xf0\x9f\x98\x80", "b\xc3");
  // 62 units plus a two-unit code point would be 64, past the 63 allowed, so only the 62 remain.
  EXPECT_EQ(f.tray.notes()[0].first, std::string(62, 't'));
  EXPECT_EQ(f.tray.notes()[0].second, "b\xef\xbf\xbd");
  // The menu label is not cut, so the whole server stays in it.
  EXPECT_EQ(f.tray.view().menu[0].label, "\xef\xbf\xbd · " + server);
}

TEST(MakeBadgeIcon, DotAndRingOverTheProgramIcon) {
  struct Case {
    std::string state;
    int size;
    int x, y;
    std::uint32_t want;  // straight ARGB
  } cases[] = {
      {"off", 16, 11, 11, 0xFF8A8F98},        {"on", 16, 11, 11, 0xFF3DD68C},
      {"paused", 16, 11, 11, 0xFFF5B731},     {"error", 32, 22, 22, 0xFFF0554B},
      {"on", 32, 23, 30, 0xFF14161A},  // ring width 2 at 32 pixels
      {"connecting", 32, 23, 23, 0xFFF5B731},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + std::to_string(c.size));
    const window::IconImage icon = MakeBadgeIcon(c.state, c.size);
    // The pixels run row by row, size*size of them, so (x, y) sits at y * size + x.
    ASSERT_EQ(icon.argb.size(), std::size_t(c.size * c.size));
    EXPECT_EQ(icon.argb[c.y * c.size + c.x], c.want);
  }
  // Away from the dot the program icon is untouched.
  const window::IconImage plain = ProgramIcon(16), badged = MakeBadgeIcon("on", 16);
  // Pixel (2, 2) is far from the lower right corner, where the dot goes.
  EXPECT_EQ(plain.argb[2 * 16 + 2], badged.argb[2 * 16 + 2]);
  // The top byte of each pixel is its alpha.
  EXPECT_EQ(plain.argb[8 * 16 + 0] >> 24, 0xFFu) << "the icon is opaque inside its corners";
}

}  // namespace
}  // namespace zivo::desktop
