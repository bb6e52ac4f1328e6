// The desktop back end of a build without a display server: nothing to
// capture, nowhere to post input, an empty clipboard.
#include "screen/platform/desktop.hpp"

namespace xoq::screen::desktop {
namespace {

class NoScreenSource final : public FrameSource {
public:
  NoScreenSource(int width, int height) : width_(width), height_(height) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::expected<void, std::string> start(FrameDeliver, SourceStopped) override {
    return std::unexpected(std::string("this build of xoq-screen has no screen capture"));
  }
  void stop() override {}

private:
  int width_;
  int height_;
};

class NoInjectorBackend final : public InjectorBackend {
public:
  void move(double, double, std::optional<MouseButton>) override {}
  void button(MouseButton, bool, double, double, std::int64_t) override {}
  void scroll(std::int32_t, std::int32_t) override {}
  void key(std::uint16_t, bool, std::uint64_t) override {}
  void text(std::u32string_view) override {}
  bool raw(std::span<const std::uint8_t>) override { return false; }
};

class NoClipboard final : public Clipboard {
public:
  void setText(std::string_view) override {}
  std::int64_t changeCount() override { return 0; }
  std::optional<std::string> text(std::size_t) override { return std::nullopt; }
};

} // namespace

std::vector<Display> currentDisplays() {
  return {};
}

std::shared_ptr<FrameSource> makeScreenSource(const Display &, int width, int height, int) {
  return std::make_shared<NoScreenSource>(width, height);
}

std::unique_ptr<InjectorBackend> makeInjectorBackend() {
  return std::make_unique<NoInjectorBackend>();
}

std::unique_ptr<Clipboard> makeClipboard() {
  return std::make_unique<NoClipboard>();
}

bool screenCapturePossible() {
  return false;
}

bool inputPossible() {
  return false;
}

std::string captureNotPossibleText() {
  return "this build of xoq-screen has no screen capture; use --test-pattern";
}

} // namespace xoq::screen::desktop
