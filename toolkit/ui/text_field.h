// Text input: a controller holding the text and selection, and the field that edits it.
//
// Indices are byte offsets into the UTF-8 text, always at grapheme cluster boundaries: Backspace
// and Delete remove a whole cluster ("👍🏽", a Devanagari conjunct), and maxLength counts
// clusters. Arrows move in visual order through Pango (in right-to-left text the left arrow moves
// towards the text's end), Shift extends the selection, Home and End go to the text's ends; Ctrl+A,
// C, V and X use the host's clipboard. Enter submits and is not seen by shortcuts above the field.
// Composed text from an input method shows underlined at the caret until it is committed; the
// caret's rectangle goes to the host so the method can place its window there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "toolkit/ui/focus.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

struct TextSelection {
  int base = 0;    // where the selection started
  int extent = 0;  // where the caret is
  int start() const { return std::min(base, extent); }
  int end() const { return std::max(base, extent); }
  bool collapsed() const { return base == extent; }
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

// Listeners hear every change of the text or the selection.
class TextEditingController : public Listenable {
 public:
  explicit TextEditingController(std::string text = {});

  const std::string& text() const { return text_; }
  TextSelection selection() const { return selection_; }
  // Replaces the text and puts the caret at its end.
  void setText(std::string text);
  // Clamped to the text and moved back to cluster boundaries.
  void setSelection(TextSelection s);
  // Replaces the selection with `insert`, cut to what `maxLength` clusters allow (0: no limit);
  // the caret goes after it.
  void replaceSelection(std::string_view insert, int maxLength = 0);

 private:
  std::string text_;
  TextSelection selection_;
};

// Counts grapheme clusters.
int graphemeCount(const std::string& text);

struct TextFieldOptions {
  std::string hint;
  std::string prefixIcon;          // an icon name; none when empty
  bool clearButton = false;        // a clear icon at the end while there is text
  bool outlined = false;           // else filled
  std::string errorText;           // shown below in the error colour, the border too
  bool counter = false;            // "n/maxLength" below, at the end side
  int maxLength = 0;               // grapheme clusters; 0: no limit
  int minLines = 1, maxLines = 1;  // up to three lines
  TextAlign align = TextAlign::start;
  double letterSpacing = 0;
  bool autofocus = false;
  std::optional<TextStyle> style;  // the theme's body style when none
  std::function<void(const std::string&)> onSubmitted;
  std::function<void(const std::string&)> onChanged;
};

// A text field; the controller (and the focus node, when given) is borrowed and must outlive it.
class TextField : public StatefulView {
 public:
  TextField(TextEditingController& controller, TextFieldOptions options = {},
            FocusNode* focusNode = nullptr)
      : controller(&controller), options(std::move(options)), focusNode(focusNode) {}
  std::unique_ptr<StateBase> createState() const override;

  TextEditingController* controller;
  TextFieldOptions options;
  FocusNode* focusNode;
};

// The editing surface inside a TextField: text, selection, caret and preedit, with the keys,
// pointer and input-method events that change them. Takes its focus from `focusNode`.
class EditableText : public View {
 public:
  struct Style {
    TextStyle text;
    TextStyle hint;
    Color caret;
    Color selection;
  };
  EditableText(TextEditingController& controller, FocusNode& focusNode, Style style,
               TextFieldOptions options)
      : controller(&controller),
        focusNode(&focusNode),
        style(std::move(style)),
        options(std::move(options)) {}
  std::unique_ptr<Node> createNode() const override;

  TextEditingController* controller;
  FocusNode* focusNode;
  Style style;
  TextFieldOptions options;
};

}  // namespace zivo::ui
