/*
 * Copies text to and from the system clipboard through the loaded SDL entry points, converting it
 * to valid UTF-8 in both directions.
 */
#include "toolkit/window/sdl_clipboard.h"

#include <string>

#include "base/format/format.h"
#include "toolkit/window/sdl_library.h"

namespace zivo::window {

bool SdlClipboard::SetText(std::string_view text) {
  return Sdl().SetClipboardText(base::ToValidUtf8(text).c_str()) == 0;
}

std::string SdlClipboard::GetText() const {
  char* text = Sdl().GetClipboardText();
  if (!text)
    return {};
  std::string out = base::ToValidUtf8(text);
  // SDL allocated this string, so it is released through SDL's own free once the copy exists.
  Sdl().free(text);
  return out;
}

}  // namespace zivo::window
