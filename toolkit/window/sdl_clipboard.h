// The system clipboard through SDL2 (X11 selections). Text going out is made valid UTF-8 first,
// since X11 peers take the bytes as UTF8_STRING; text coming in likewise.
#pragma once

#include "toolkit/window/clipboard.h"

namespace zivo::window {

class SdlClipboard final : public Clipboard {
 public:
  // SDL's video must be running.
  bool SetText(std::string_view text) override;
  std::string GetText() const override;
};

}  // namespace zivo::window
