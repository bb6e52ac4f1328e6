// The input sink of dry-run mode: every event becomes a line of the log and
// nothing reaches the desktop; pastes go to the clipboard it is given.
#pragma once

#include "screen/clipboard_relay.hpp"
#include "screen/dry_run_log.hpp"
#include "screen/platform/input_sink.hpp"

#include <memory>

namespace xoq::screen {

class DryRunInput final : public InputSink {
public:
  DryRunInput(DryRunLog log, std::unique_ptr<Clipboard> clipboard)
      : log_(std::move(log)), clipboard_(std::move(clipboard)) {}

  void pointer(const Display &display, float x, float y, std::uint8_t buttons) override;
  void scroll(float dx, float dy) override;
  void key(std::uint16_t code, bool down, std::uint64_t flags) override;
  void text(std::string_view utf8) override;
  void paste(std::string_view utf8) override;
  // The app's serialized events cannot be rebuilt here: they all read as
  // bytes that do not form an event.
  void raw(std::span<const std::uint8_t> bytes) override;
  std::optional<std::string> copiedText() override;

private:
  DryRunLog log_;
  ClipboardRelay clipboard_;
};

} // namespace xoq::screen
