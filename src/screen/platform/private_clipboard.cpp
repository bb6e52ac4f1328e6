#include "screen/platform/private_clipboard.hpp"

#include <mutex>

namespace xoq::screen {
namespace {

struct Contents {
  std::mutex mutex;
  std::string text;
  std::int64_t changes = 0;
};

Contents &contents() {
  static Contents c;
  return c;
}

class PrivateClipboard final : public Clipboard {
public:
  void setText(std::string_view utf8) override {
    auto &c = contents();
    std::lock_guard lock(c.mutex);
    c.text.assign(utf8);
    ++c.changes;
  }

  std::int64_t changeCount() override {
    auto &c = contents();
    std::lock_guard lock(c.mutex);
    return c.changes;
  }

  std::optional<std::string> text(std::size_t maxBytes) override {
    auto &c = contents();
    std::lock_guard lock(c.mutex);
    if (c.text.size() > maxBytes) {
      return std::nullopt;
    }
    return c.text;
  }
};

} // namespace

std::unique_ptr<Clipboard> makePrivateClipboard() {
  return std::make_unique<PrivateClipboard>();
}

} // namespace xoq::screen
