/*
 * Keeps the text in memory, and setting it never fails.
 */
#include "toolkit/window/clipboard.h"

namespace zivo::window {

bool MemoryClipboard::SetText(std::string_view text) {
  text_.assign(text);
  return true;
}

}  // namespace zivo::window
