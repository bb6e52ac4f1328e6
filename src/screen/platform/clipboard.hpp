// The host clipboard as the injector sees it: plain text and a change count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xoq::screen {

// Called from the session's queue only. `text` may wait briefly for the host
// (a selection transfer) but must stay bounded.
class Clipboard {
public:
  virtual ~Clipboard() = default;

  // Replaces the contents with plain UTF-8 text.
  virtual void setText(std::string_view utf8) = 0;

  // A number that moves whenever the host's contents change. A change made
  // by setText must either be counted before setText returns or not at all,
  // so that the count read right after setText holds until the host changes
  // the contents.
  virtual std::int64_t changeCount() = 0;

  // The plain text held now; nothing when the contents are not text, cannot
  // be read, or are longer than `maxBytes` of UTF-8.
  virtual std::optional<std::string> text(std::size_t maxBytes) = 0;
};

} // namespace xoq::screen
