// The host clipboard through wlr-data-control, served by an event thread on a
// connection of its own: it counts host copies, reads the selection on
// demand and keeps our pasted text on offer until another client copies.
#pragma once

#include "screen/platform/clipboard.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::wlroots {

class DataControlClipboard final : public screen::Clipboard {
public:
  // Fails when the compositor cannot be reached or offers no data control.
  static std::expected<std::unique_ptr<DataControlClipboard>, std::string> open();
  DataControlClipboard(const DataControlClipboard &) = delete;
  DataControlClipboard &operator=(const DataControlClipboard &) = delete;
  ~DataControlClipboard() override;

  void setText(std::string_view utf8) override;
  std::int64_t changeCount() override;
  std::optional<std::string> text(std::size_t maxBytes) override;

  // Offered beside the text types so that our own selection is known when
  // the compositor announces it back to us.
  static constexpr std::string_view kOwnMime = "application/x-xoq-screen-paste";

  struct Loop;

private:
  explicit DataControlClipboard(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;
};

} // namespace xoq::wlroots
