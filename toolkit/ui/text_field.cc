/*
 * Holds the editing controller and builds the text field on it. The controller keeps UTF-8 text
 * and a selection snapped to the caret stops that caretStops finds, and notifies its listeners on
 * each change. EditableNode listens to the controller and its focus node and shapes the text, plus
 * any input-method preedit, into a TextLayout. It paints the hint, selection, underline and caret,
 * and turns keys, clicks, drags and commits into controller calls, reporting edits through
 * onChanged. TextFieldState wraps it in a decorated box whose FieldBox sends any press to the
 * editor, with an error and counter row below.
 */
#include "toolkit/ui/text_field.h"

#include <algorithm>
#include <memory>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/canvas.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/icon.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/pressable.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/tree.h"
#include "toolkit/window/clipboard.h"

namespace zivo::ui {

namespace {

// Half a blink cycle: each tick flips the caret between shown and hidden.
constexpr base::Duration kBlink = std::chrono::milliseconds(500);

// The stop at or before `i`.
int stopAtOrBefore(const std::vector<int>& stops, int i) {
  // The largest stop not above i: with stops {0,3,7}, both i=5 and i=3 give 3, and an i below
  // every stop gives 0.
  auto it = std::upper_bound(stops.begin(), stops.end(), i);
  return it == stops.begin() ? 0 : *std::prev(it);
}

// The stop strictly before i: with stops {0,3,7}, i=3 gives 0 and i=7 gives 3.
int stopBefore(const std::vector<int>& stops, int i) {
  auto it = std::lower_bound(stops.begin(), stops.end(), i);
  return it == stops.begin() ? 0 : *std::prev(it);
}

// The first stop past i, or the last stop (the text's end) when there is none; caretStops always
// yields at least stop 0, so back() exists.
int stopAfter(const std::vector<int>& stops, int i) {
  auto it = std::upper_bound(stops.begin(), stops.end(), i);
  return it == stops.end() ? stops.back() : *it;
}

// What a single-line field keeps of typed or pasted text: line breaks become spaces, other
// control characters go.
std::string clean(std::string_view in, bool multiline) {
  std::string out;
  for (char ch : in) {
    // Tested unsigned, so UTF-8 bytes (0x80 and up) pass through while C0 controls and DEL are
    // dropped.
    const auto u = static_cast<unsigned char>(ch);
    // Only a multiline field keeps '\n', and '\r' always becomes a space, so "a\r\nb" turns into
    // "a \nb" there and "a  b" in a single line.
    if (ch == '\n' || ch == '\r')
      out += multiline && ch == '\n' ? '\n' : ' ';
    else if (u >= 0x20 && u != 0x7F)
      out += ch;
  }
  return out;
}

}  // namespace

int graphemeCount(const std::string& text) {
  // The stops include both ends, so n clusters give n+1 stops, and an empty text, with only stop
  // 0, counts 0.
  return static_cast<int>(caretStops(text).size()) - 1;
}

TextEditingController::TextEditingController(std::string text) : text_(std::move(text)) {
  selection_ = {static_cast<int>(text_.size()), static_cast<int>(text_.size())};
}

void TextEditingController::setText(std::string text) {
  text_ = std::move(text);
  selection_ = {static_cast<int>(text_.size()), static_cast<int>(text_.size())};
  notifyListeners();
}

void TextEditingController::setSelection(TextSelection s) {
  const std::vector<int> stops = caretStops(text_);
  const int n = static_cast<int>(text_.size());
  // Each end is clamped and snapped back on its own, so a reversed selection stays reversed.
  s = {stopAtOrBefore(stops, std::clamp(s.base, 0, n)),
       stopAtOrBefore(stops, std::clamp(s.extent, 0, n))};
  // Only real changes notify, so repeated clicks at one spot cause no reshaping.
  if (s == selection_)
    return;
  selection_ = s;
  notifyListeners();
}

void TextEditingController::replaceSelection(std::string_view insert, int maxLength) {
  const int a = selection_.start(), b = selection_.end();
  std::string head = text_.substr(0, a), tail = text_.substr(b);
  std::string add(insert);
  if (maxLength > 0) {
    // Room counts only what lies outside the selection, so the selection's clusters can be reused:
    // with maxLength 5 and "cd" selected in "abcde", 2 are left, and pasting "xyz" keeps "xy".
    const int room = maxLength - graphemeCount(head + tail);
    const std::vector<int> stops = caretStops(add);
    if (room <= 0)
      add.clear();
    else if (static_cast<int>(stops.size()) - 1 > room)
      add.resize(static_cast<size_t>(stops[room]));
  }
  // An empty insert deletes a selection, but over a collapsed caret it changes nothing and
  // announces nothing.
  if (add.empty() && a == b)
    return;
  text_ = head + add + tail;
  const int caret = a + static_cast<int>(add.size());
  selection_ = {caret, caret};
  notifyListeners();
}

namespace {

// Handlers that need the layout call ensureLayout first, since events may come before the next
// layout pass or after an edit dropped the layout.
class EditableNode final : public Node {
 public:
  ~EditableNode() override = default;

  bool handlesKeys() const override { return true; }
  bool key(const KeyEvent& e) override;
  bool text(std::string_view t) override;
  bool preedit(const Preedit& p) override;
  bool pointerDown(Point local, int clicks) override;
  bool handlesDrag(Point) const override { return true; }
  void dragUpdate(Point local, Point) override {
    ensureLayout();
    TextSelection s = ctl().selection();
    // Hit points add scrollX_ to reach the text under the pointer, and the base stays where the
    // press put it.
    s.extent = layout_->indexAt(local + Point{scrollX_, 0});
    ctl().setSelection(s);
  }
  std::optional<Cursor> cursor() const override { return Cursor::ibeam; }
  std::optional<Rect> caretRect() const override {
    if (!layout_)
      return std::nullopt;
    Rect c = layout_->caretAt(displayCaret());
    c.x -= scrollX_;
    c.width = 1;
    return c;
  }
  void dependencyChanged() override {
    layout_.reset();
    hint_.reset();
    markNeedsLayout();
    markNeedsPaint();
  }
  void paint(Canvas& canvas, Point origin) const override;

 protected:
  void onMount() override {
    attach();
    resetBlink();
  }
  void onUpdate(const View& old) override {
    const auto& o = static_cast<const EditableText&>(old);
    // A new controller or focus node gets new subscriptions, and the old node is released first.
    if (o.controller != v().controller || o.focusNode != v().focusNode) {
      detach(o.focusNode);
      attach();
    }
    // Only inputs that change shaping drop the layouts; caret and selection colours need just the
    // repaint.
    if (!(o.style.text == v().style.text) || o.options.hint != v().options.hint ||
        o.options.align != v().options.align ||
        o.options.letterSpacing != v().options.letterSpacing) {
      layout_.reset();
      hint_.reset();
    }
    markNeedsPaint();
  }
  void onUnmount() override { detach(v().focusNode); }
  // Matches paint's clip, one pixel past each side, so a caret at either edge shows whole.
  Rect visualRect() const override { return Rect::fromSize(size()).inflated(1); }
  bool hitSelf(Point) const override { return true; }
  Size performLayout(const Constraints& c) override;

 private:
  const EditableText& v() const { return static_cast<const EditableText&>(view()); }
  TextEditingController& ctl() const { return *v().controller; }
  bool multiline() const { return v().options.maxLines > 1; }
  bool focused() const { return v().focusNode->hasFocus(); }

  // The preedit is spliced in at the caret for display only: "ab" with the caret at 1 and preedit
  // "x" shows "axb".
  std::string displayText() const {
    if (preedit_.text.empty())
      return ctl().text();
    const int at = ctl().selection().extent;
    return ctl().text().substr(0, at) + preedit_.text + ctl().text().substr(at);
  }
  int displayCaret() const {
    return ctl().selection().extent +
           (preedit_.text.empty() ? 0 : std::clamp(preedit_.cursor, 0, int(preedit_.text.size())));
  }

  // Claims the focus node's input so keys, commits and preedits come here. Any controller change,
  // including setText from the clear button, drops the layout.
  void attach() {
    v().focusNode->setInput(this);
    sub_ = ctl().listen([this] {
      layout_.reset();
      markNeedsLayout();
      markNeedsPaint();
      resetBlink();
    });
    focusSub_ = v().focusNode->listen([this] {
      markNeedsPaint();
      resetBlink();
    });
  }
  void detach(FocusNode* f) {
    sub_.cancel();
    focusSub_.cancel();
    blink_.cancel();
    f->setInput(nullptr);
  }
  // The caret shows at once and blinks only while the field is focused and the host asks for
  // blinking; otherwise it stays on. Runs after each edit and focus change.
  void resetBlink() {
    caretOn_ = true;
    blink_.cancel();
    TreeHost* host = viewTree()->host();
    if (focused() && host && host->blinkCaret())
      blink_ = every(*this, kBlink, [this] {
        caretOn_ = !caretOn_;
        markNeedsPaint();
      });
  }
  // Only edits made through this node report onChanged; setText from outside does not.
  void changed() {
    if (auto fn = v().options.onChanged)
      fn(ctl().text());
  }
  void deleteRange(int a, int b) {
    ctl().setSelection({a, b});
    ctl().replaceSelection("");
    changed();
  }
  // Collapses to the visually left (dir -1) or right end of a selection.
  int visualEnd(int dir) const {
    const TextSelection s = ctl().selection();
    const double xs = layout_->caretAt(s.start()).x, xe = layout_->caretAt(s.end()).x;
    return (dir < 0) == (xs <= xe) ? s.start() : s.end();
  }

  // The display text shaped for the last layout's width, language and direction.
  void ensureLayout();

  std::unique_ptr<TextLayout> layout_;
  std::unique_ptr<TextLayout> hint_;
  // Recorded by performLayout so ensureLayout can rebuild between passes; the defaults serve only
  // until the first pass.
  std::string language_ = "en";
  TextDirection direction_ = TextDirection::ltr;
  double width_ = 200;
  Preedit preedit_;
  double scrollX_ = 0;
  bool caretOn_ = true;
  TimerHandle blink_;
  Subscription sub_, focusSub_;
};

// A kept layout is not checked against width, language or direction, so reshaping happens only
// after something has dropped it.
void EditableNode::ensureLayout() {
  if (layout_)
    return;
  TextStyle style = v().style.text;
  style.letterSpacing = v().options.letterSpacing;
  const TextOptions opts{.softWrap = multiline(), .align = v().options.align};
  // Typed text reads in its own direction (a web address in an Arabic page runs left to right,
  // its full stop at its end); an empty field, and text of digits and marks only, follow the page.
  const std::string shown = displayText();
  layout_ = std::make_unique<TextLayout>(shown, style, opts, language_,
                                         contentDirection(shown).value_or(direction_));
  // A single line gets unbounded width, so it never wraps and scrolls instead.
  if (multiline())
    layout_->layout(width_, width_);
  else
    layout_->layout(width_, kInfinity);
}

// Language and direction are read on every pass, but they reach the layout only when it is
// rebuilt, as after dependencyChanged.
Size EditableNode::performLayout(const Constraints& c) {
  language_ = std::string(LocaleScope::of(*this));
  direction_ = DirectionScope::of(*this);
  const std::string& language = language_;
  const TextDirection dir = direction_;
  width_ = c.hasBoundedWidth() ? c.maxWidth : 200;
  ensureLayout();
  // The hint is kept across passes as one line, ellipsised at the width.
  if (!hint_) {
    TextStyle hs = v().style.hint;
    hs.letterSpacing = v().options.letterSpacing;
    hint_ = std::make_unique<TextLayout>(
        v().options.hint, hs,
        TextOptions{.maxLines = 1, .ellipsis = true, .softWrap = false, .align = v().options.align},
        language, dir);
  }
  const double w = width_;
  if (multiline())
    layout_->layout(w, w);
  else
    layout_->layout(w, kInfinity);
  hint_->layout(w, w);
  // Every line is the style's height in every script, so an empty field is as tall as a filled
  // one.
  const double line = layout_->lineHeight();
  // The height is in whole lines, between minLines and at most three: with a line height of 20,
  // maxLines 2 and four lines of text, the height is 40 and the rest is clipped.
  const double h = std::clamp(layout_->size().height, line * std::max(1, v().options.minLines),
                              line * std::clamp(v().options.maxLines, 1, 3));
  // The caret stays in sight of a single line longer than the box.
  if (!multiline()) {
    // The smallest scroll that keeps the caret between the left edge and 2 px from the right,
    // within the overflow: with w 100, text 300 wide, the caret at 250 and scroll 0, the scroll
    // becomes 152.
    const double x = layout_->caretAt(displayCaret()).x;
    const double over = layout_->size().width - w;
    if (over <= 0)
      scrollX_ = 0;
    else
      scrollX_ = std::clamp(std::clamp(scrollX_, x - w + 2, x), 0.0, over);
  }
  return c.constrain({w, h});
}

void EditableNode::paint(Canvas& canvas, Point origin) const {
  if (!layout_)
    return;
  CanvasSaver saver(canvas);
  // Widened a pixel on each side for the caret; overflowing or scrolled text is cut off.
  canvas.clipRect({origin.x - 1, origin.y, size().width + 2, size().height});
  const Point at = origin - Point{scrollX_, 0};
  const TextSelection s = ctl().selection();
  const bool composing = !preedit_.text.empty();
  if (!s.collapsed() && !composing && focused())
    for (const Rect& r : layout_->rangeRects(s.start(), s.end()))
      canvas.drawRect(r.translated(at), Paint::fill(v().style.selection));
  // The hint draws unscrolled, and only while the text and the preedit are both empty.
  if (ctl().text().empty() && !composing)
    canvas.drawText(*hint_, origin);
  else
    canvas.drawText(*layout_, at);
  if (composing) {
    // The preedit's bytes follow the caret in the display text, so each of its rects gets a
    // one-pixel underline at its bottom.
    const int a = s.extent, b = a + static_cast<int>(preedit_.text.size());
    for (const Rect& r : layout_->rangeRects(a, b))
      canvas.drawRect({at.x + r.x, at.y + r.bottom() - 1, r.width, 1},
                      Paint::fill(v().style.text.color));
  }
  // The caret also needs the window to be focused; it is 1.5 px wide, centred on the caret's x.
  if (focused() && caretOn_ && viewTree()->windowFocused()) {
    const Rect c = layout_->caretAt(displayCaret());
    canvas.drawRect({at.x + c.x - 0.75, at.y + c.y, 1.5, c.height}, Paint::fill(v().style.caret));
  }
}

bool EditableNode::key(const KeyEvent& e) {
  if (!e.down)
    return false;
  ensureLayout();
  TextEditingController& c = ctl();
  const std::vector<int> stops = caretStops(c.text());
  const TextSelection s = c.selection();
  const int n = static_cast<int>(c.text().size());
  // Without a host, copy, cut and paste do nothing but still consume the key.
  window::Clipboard* clip = viewTree()->host() ? viewTree()->host()->clipboard() : nullptr;
  // Shift keeps the base and moves only the extent; otherwise the selection collapses to i.
  auto moveTo = [&](int i) {
    c.setSelection({e.shift ? s.base : i, i});
    return true;
  };
  // Consumed with or without onSubmitted, and this handler inserts no line break.
  if (e.key == "Enter" && !e.ctrl && !e.alt) {
    if (auto fn = v().options.onSubmitted)
      fn(c.text());
    return true;
  }
  if (e.ctrl && !e.alt && e.key.size() == 1) {
    const char k = static_cast<char>(std::tolower(static_cast<unsigned char>(e.key[0])));
    const std::string selected = c.text().substr(s.start(), s.end() - s.start());
    switch (k) {
      case 'a':
        c.setSelection({0, n});
        return true;
      case 'c':
        if (clip && !s.collapsed())
          clip->SetText(selected);
        return true;
      case 'x':
        if (clip && !s.collapsed() && clip->SetText(selected))
          deleteRange(s.start(), s.end());
        return true;
      case 'v':
        if (clip) {
          c.replaceSelection(clean(clip->GetText(), multiline()), v().options.maxLength);
          changed();
        }
        return true;
      default:
        return false;
    }
  }
  if (e.ctrl || e.alt || e.meta)
    return false;
  if (e.key == "ArrowLeft" || e.key == "ArrowRight") {
    const int dir = e.key == "ArrowLeft" ? -1 : 1;
    if (!s.collapsed() && !e.shift)
      return moveTo(visualEnd(dir));
    // Pango's visual move is snapped to a stop at or before its result.
    return moveTo(stopAtOrBefore(stops, layout_->moveVisually(s.extent, dir)));
  }
  if (e.key == "Home")
    return moveTo(0);
  if (e.key == "End")
    return moveTo(n);
  if (e.key == "Backspace") {
    if (!s.collapsed())
      deleteRange(s.start(), s.end());
    else if (s.extent > 0)
      deleteRange(stopBefore(stops, s.extent), s.extent);
    return true;
  }
  if (e.key == "Delete") {
    if (!s.collapsed())
      deleteRange(s.start(), s.end());
    else if (s.extent < n)
      deleteRange(s.extent, stopAfter(stops, s.extent));
    return true;
  }
  return false;
}

bool EditableNode::text(std::string_view t) {
  // A commit ends composition, so the preedit and the layout go even when nothing is left to
  // insert.
  preedit_ = {};
  const std::string add = clean(t, multiline());
  layout_.reset();
  markNeedsLayout();
  if (!add.empty()) {
    ctl().replaceSelection(add, v().options.maxLength);
    changed();
  }
  return true;
}

bool EditableNode::preedit(const Preedit& p) {
  // The controller's text is unchanged until a commit arrives through text().
  preedit_ = p;
  layout_.reset();
  markNeedsLayout();
  markNeedsPaint();
  return true;
}

bool EditableNode::pointerDown(Point local, int clicks) {
  // Requests focus first, so one click both focuses the field and places the caret.
  v().focusNode->requestFocus();
  ensureLayout();
  TextEditingController& c = ctl();
  const int i = layout_->indexAt(local + Point{scrollX_, 0});
  // A double click selects the word containing i, ends included, or else only places the caret.
  if (clicks >= 3) {
    c.setSelection({0, static_cast<int>(c.text().size())});
  } else if (clicks == 2) {
    for (auto [a, b] : wordRanges(c.text()))
      if (i >= a && i <= b) {
        c.setSelection({a, b});
        return true;
      }
    c.setSelection({i, i});
  } else {
    c.setSelection({i, i});
  }
  return true;
}

// The field's box around its editor: a press on its padding, border or icons lands in the editor
// at the nearest point, so a press anywhere in the box focuses the field.
class FieldBox : public View {
 public:
  explicit FieldBox(ViewRef child) : child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ViewRef child;
};

class FieldBoxNode final : public internal::SingleChildNode<FieldBox> {
 public:
  // Sends the press to the first EditableNode that visitNodes reaches, clamped into its rect: x to
  // [0, width] and y to just under its height.
  bool pointerDown(Point local, int clicks) override {
    const Node* found = nullptr;
    visitNodes(*this, [&found](const Node& n) {
      if (!found && dynamic_cast<const EditableNode*>(&n))
        found = &n;
    });
    if (!found)
      return false;
    auto* editor = const_cast<Node*>(found);
    const Rect box = globalRect(), r = editor->globalRect();
    const Point at{std::clamp(box.x + local.x - r.x, 0.0, r.width),
                   std::clamp(box.y + local.y - r.y, 0.0, std::max(0.0, r.height - 1e-6))};
    return editor->pointerDown(at, clicks);
  }
  std::optional<Cursor> cursor() const override { return Cursor::ibeam; }

 protected:
  bool hitSelf(Point) const override { return true; }
};

std::unique_ptr<Node> FieldBox::createNode() const {
  return std::make_unique<FieldBoxNode>();
}

// --- the field ---

class TextFieldState final : public State<TextField> {
  // Makes its own focus node when none is given, and focus() picks whichever applies.
  void initState() override {
    if (!view().focusNode)
      own_ = std::make_unique<FocusNode>();
    sub_ = focus().listen([this] { changed(); });
    textSub_ = view().controller->listen([this] { changed(); });
  }
  void didUpdate(const TextField& old) override {
    if (old.controller != view().controller)
      textSub_ = view().controller->listen([this] { changed(); });
  }
  void dispose() override {
    sub_.cancel();
    textSub_.cancel();
  }
  FocusNode& focus() const { return view().focusNode ? *view().focusNode : *own_; }

  ViewRef build(Place& place) override {
    const Theme& th = themeOf(place);
    const ThemeColors& c = th.colors;
    const TextFieldOptions& o = view().options;
    const bool focused = focus().hasFocus();
    const bool error = !o.errorText.empty();
    // An error outranks focus for the line colour, and either one thickens the line to 1.5.
    const Color line = error ? c.error : focused ? c.primary : c.outline;
    const double width = focused || error ? 1.5 : 1;
    TextStyle text = o.style.value_or(th.type.body);
    TextStyle hint = text;
    hint.color = c.onSurfaceVariant;
    Decoration deco;
    // Outlined fields get a full border with all corners rounded. Filled fields get the theme
    // fill, rounded top corners and only a bottom line.
    if (o.outlined) {
      deco.border = Border::all({line, width});
      deco.radii = Radii::all(4);
    } else {
      deco.fill = th.components.fieldFill;
      deco.radii = Radii::top(4);
      deco.border.bottom = {line, width};
    }
    std::vector<ViewRef> row;
    if (!o.prefixIcon.empty()) {
      row.push_back(Icon(o.prefixIcon, 20, focused ? c.primary : c.onSurfaceVariant));
      row.push_back(SizedArea(12, {}));
    }
    row.push_back(Flexed(EditableText(*view().controller, focus(),
                                      {text, hint, c.primary, c.primary.atOpacity(30)}, o)));
    // Shown only while there is text. It reports "" itself, since setText does not reach
    // onChanged.
    if (o.clearButton && !view().controller->text().empty()) {
      TextEditingController* ctl = view().controller;
      auto onChanged = o.onChanged;
      row.push_back(SizedArea(8, {}));
      row.push_back(keyed(view().key.empty() ? std::string("clear") : view().key + "Clear",
                          Tappable(
                              [ctl, onChanged] {
                                ctl->setText("");
                                if (onChanged)
                                  onChanged("");
                              },
                              Icon("clear", 20, c.onSurfaceVariant))));
    }
    ViewRef field =
        Focus(focus(),
              FieldBox(FocusRingLayer(
                  place, FocusRing{.radii = deco.radii}, focused,
                  Decorated(deco, Padding(Insets::symmetric(12, o.maxLines > 1 ? 12 : 14),
                                          Row(std::move(row)))))),
              {.autofocus = o.autofocus});
    // Otherwise a row below holds the error text, empty if there is none, and the counter.
    if (!error && !o.counter)
      return field;
    std::vector<ViewRef> below;
    below.push_back(Flexed(Text(o.errorText, {th.type.caption.family, th.type.caption.size, 400, 0,
                                              0, error ? c.error : th.type.caption.color})));
    // Needs maxLength above 0, and shows the clusters used out of the limit, as "3/10".
    if (o.counter && o.maxLength > 0)
      below.push_back(Text(std::to_string(graphemeCount(view().controller->text())) + "/" +
                               std::to_string(o.maxLength),
                           th.type.caption));
    return Column({field, Padding(DirectionalInsets{12, 4, 12, 0}, Row(std::move(below)))},
                  {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
  }

  std::unique_ptr<FocusNode> own_;
  Subscription sub_, textSub_;
};

}  // namespace

std::unique_ptr<Node> EditableText::createNode() const {
  return std::make_unique<EditableNode>();
}

std::unique_ptr<StateBase> TextField::createState() const {
  return std::make_unique<TextFieldState>();
}

}  // namespace zivo::ui
