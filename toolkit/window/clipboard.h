// The host's clipboard: UTF-8 text in, UTF-8 text out.
//
// The memory form serves headless runs and tests; a window backend gives the system's form.
// Calls come from the UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zivo::window {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Replaces the clipboard's text; false when the system refused it.
  virtual bool SetText(std::string_view text) = 0;
  // The clipboard's text, "" when it holds none.
  virtual std::string GetText() const = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  bool SetText(std::string_view text) override;
  std::string GetText() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace zivo::window
