// The clipboard's change rule shared by every input sink: report a change
// made on the host once, never echo the app's own paste.
#pragma once

#include "screen/platform/clipboard.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::screen {

class ClipboardRelay {
public:
  explicit ClipboardRelay(std::unique_ptr<Clipboard> clipboard)
      : clipboard_(std::move(clipboard)) {}

  void paste(std::string_view utf8);
  // See InputSink::copiedText.
  std::optional<std::string> copiedText();

private:
  std::unique_ptr<Clipboard> clipboard_;
  std::optional<std::int64_t> seenChange_;
};

} // namespace xoq::screen
