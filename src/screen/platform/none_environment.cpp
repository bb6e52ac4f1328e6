#include "screen/platform/none_environment.hpp"

namespace xoq::screen {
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

class NoPermissions final : public Permissions {
public:
  bool screenCapture() override { return false; }
  bool input() override { return false; }
  std::string captureHint() override {
    return "this build of xoq-screen has no screen capture; use --test-pattern";
  }
};

class NoneEnvironment final : public Environment {
public:
  std::vector<Display> displays() override { return {}; }
  std::shared_ptr<FrameSource> screenSource(const Display &, int width, int height, int) override {
    return std::make_shared<NoScreenSource>(width, height);
  }
  std::unique_ptr<InjectorBackend> injectorBackend() override {
    return std::make_unique<NoInjectorBackend>();
  }
  std::unique_ptr<Clipboard> clipboard() override { return std::make_unique<NoClipboard>(); }
  Permissions &permissions() override { return permissions_; }

private:
  NoPermissions permissions_;
};

} // namespace

std::shared_ptr<Environment> makeNoneEnvironment() {
  return std::make_shared<NoneEnvironment>();
}

} // namespace xoq::screen
