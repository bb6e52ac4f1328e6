#include "screen/injector.hpp"

#include "screen/uptime.hpp"
#include "wire/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace xoq::screen {
namespace {

// Mask bits in the order their changes are posted.
struct ButtonBit {
  std::uint8_t bit;
  MouseButton button;
};
constexpr ButtonBit buttonOrder[] = {
    {1, MouseButton::left}, {4, MouseButton::right}, {2, MouseButton::middle}};

// Code points of valid UTF-8.
std::u32string codePoints(std::string_view valid) {
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Rounded to whole pixels, halves away from zero; nothing when the value
// has no 32-bit form.
std::optional<std::int32_t> wholePixels(float v) {
  const double r = std::round(static_cast<double>(v));
  if (!std::isfinite(r) || r < std::numeric_limits<std::int32_t>::min() ||
      r > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(r);
}

} // namespace

std::vector<std::u32string> textChunks(std::string_view utf8) {
  std::vector<std::u32string> chunks;
  std::u32string chunk;
  std::size_t units = 0;
  for (char32_t cp : codePoints(utf8_lossy(utf8))) {
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > textChunkUnits) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
      units = 0;
    }
    chunk.push_back(cp);
    units += need;
  }
  if (!chunk.empty()) {
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

Injector::Injector(Parts parts)
    : backend_(std::move(parts.backend)), now_(std::move(parts.now)),
      clipboard_(std::move(parts.clipboard)) {}

std::int64_t Injector::pressCount(std::uint8_t bit, double x, double y) {
  const double now = now_();
  const bool series = std::abs(x - lastClick_.x) < clickSlop &&
                      std::abs(y - lastClick_.y) < clickSlop && bit == lastClick_.button &&
                      now - lastClick_.time < doubleClickInterval;
  const std::int64_t count = series ? lastClick_.count + 1 : 1;
  lastClick_ = Click{now, x, y, bit, count};
  return count;
}

void Injector::pointer(const Display &display, float x, float y, std::uint8_t buttons) {
  const auto [px, py] = desktopPoint(display, x, y);
  InjectorBackend *backend = backend_.get();
  if (buttons == buttons_) {
    if (backend != nullptr) {
      std::optional<MouseButton> dragging;
      for (const auto &b : buttonOrder) {
        if ((buttons_ & b.bit) != 0) {
          dragging = b.button;
          break;
        }
      }
      backend->move(px, py, dragging);
    }
    return;
  }
  for (const auto &b : buttonOrder) {
    const bool was = (buttons_ & b.bit) != 0;
    const bool is = (buttons & b.bit) != 0;
    if (was == is) {
      continue;
    }
    const std::int64_t count = is ? pressCount(b.bit, px, py) : lastClick_.count;
    if (backend != nullptr) {
      backend->button(b.button, is, px, py, count);
    }
  }
  buttons_ = buttons;
}

void Injector::scroll(float dx, float dy) {
  const auto wx = wholePixels(dx);
  const auto wy = wholePixels(dy);
  if (!wx || !wy || !backend_) {
    return;
  }
  backend_->scroll(*wx, *wy);
}

void Injector::key(std::uint16_t code, bool down, std::uint64_t flags) {
  if (backend_) {
    backend_->key(code, down, flags);
  }
}

void Injector::text(std::string_view utf8) {
  if (!backend_) {
    return;
  }
  for (const auto &chunk : textChunks(utf8)) {
    backend_->text(chunk);
  }
}

void Injector::paste(std::string_view utf8) {
  clipboard_.paste(utf8);
}

void Injector::raw(std::span<const std::uint8_t> bytes) {
  if (backend_) {
    (void)backend_->raw(bytes);
  }
}

std::optional<std::string> Injector::copiedText() {
  return clipboard_.copiedText();
}

std::unique_ptr<InputSink> sessionInput(Environment &environment) {
  if (auto own = environment.ownInputSink()) {
    return own;
  }
  return std::make_unique<Injector>(
      Injector::Parts{environment.injectorBackend(), environment.clipboard(), uptimeSeconds});
}

} // namespace xoq::screen
