#include "toolkit/ui/probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// Two pages behind an IndexedStack (the first shown), each with a button "Go" and a labelled
// chip, at a device-pixel ratio of 2.
struct Probed {
  Tester t{{400, 300}, 2};
  explicit Probed(int page) {
    const auto pageOf = [](const std::string& name) -> ViewRef {
      return Column(
          {keyed("chip", SizedArea(100, 20, Row({Text(name), Text("chip")}))), SizedArea(0, 10),
           keyed("go-" + name, SizedArea(120, 40, Tappable([] {}, Center(Text("Go")))))},
          {.mainSize = MainSize::min, .crossAlign = CrossAlign::start});
    };
    t.mount(Padding(Insets::all(10), IndexedStack(page, {pageOf("one"), pageOf("two")})));
  }
  std::string ask(std::string_view request) {
    return probeAnswer(t.tree(), request, [](std::string_view key) -> std::optional<std::string> {
      if (key == "goKey")
        return "Go";
      return std::nullopt;
    });
  }
};

TEST(Probe, AnswersAboutTheShownViewsInWindowPixels) {
  struct Row {
    int page;
    const char* request;
    std::string want;
  };
  const Row rows[] = {
      {0, "text chip", "one chip"},
      {1, "text chip", "two chip"},
      {0, "rect go-one", "20 80 240 80"},  // below the padding, the chip and the gap
      {0, "rect go-two", "none"},          // behind the stack
      {0, "rect nothing", "none"},
      {0, "find Go", "20 80 240 80"},
      {0, "find-key goKey", "20 80 240 80"},
      {0, "find-key unknownKey", "none"},
      {0, "find chip", "none"},  // shown, but nothing tappable around it
      {0, "text", "error: want a request and its argument"},
      {0, "tap go-one", "error: unknown request \"tap\""},
  };
  for (const Row& r : rows) {
    Probed p(r.page);
    EXPECT_EQ(p.ask(r.request), r.want) << r.request << " on page " << r.page;
  }
}

}  // namespace
}  // namespace zivo::ui
