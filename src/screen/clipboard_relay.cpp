#include "screen/clipboard_relay.hpp"

#include "screen/platform/input_sink.hpp"

namespace xoq::screen {

void ClipboardRelay::paste(std::string_view utf8) {
  clipboard_->setText(utf8);
  // Remembered so that the next poll does not send our own text back.
  seenChange_ = clipboard_->changeCount();
}

// A change to something that is not non-empty text within the size limit is
// passed over for good: the count is remembered anyway.
std::optional<std::string> ClipboardRelay::copiedText() {
  const std::int64_t count = clipboard_->changeCount();
  const bool changed = seenChange_.has_value() && *seenChange_ != count;
  seenChange_ = count;
  if (!changed) {
    return std::nullopt;
  }
  auto text = clipboard_->text(maxClipboardBytes);
  if (!text || text->empty() || text->size() > maxClipboardBytes) {
    return std::nullopt;
  }
  return text;
}

} // namespace xoq::screen
