#include "screen/environment.hpp"

#include "screen/dry_run_input.hpp"
#include "screen/injector.hpp"
#include "screen/platform/private_clipboard.hpp"
#include "screen/platform/test_pattern_source.hpp"
#include "screen/uptime.hpp"
#include "wire/test_display.hpp"

#include <unistd.h>

namespace xoq::screen {
namespace {

// Forwards every part to the environment it wraps; a wrapper overrides the
// parts it replaces.
class Wrapper : public Environment, protected Permissions {
public:
  explicit Wrapper(std::shared_ptr<Environment> inner) : inner_(std::move(inner)) {}

  std::vector<Display> displays() override { return inner_->displays(); }
  std::shared_ptr<FrameSource> screenSource(const Display &display, int width, int height,
                                            int fps) override {
    return inner_->screenSource(display, width, height, fps);
  }
  std::unique_ptr<InjectorBackend> injectorBackend() override { return inner_->injectorBackend(); }
  std::unique_ptr<Clipboard> clipboard() override { return inner_->clipboard(); }
  std::unique_ptr<InputSink> ownInputSink() override { return inner_->ownInputSink(); }
  Permissions &permissions() override { return *this; }

protected:
  bool screenCapture() override { return inner_->permissions().screenCapture(); }
  bool input() override { return inner_->permissions().input(); }
  std::string captureHint() override { return inner_->permissions().captureHint(); }

  std::shared_ptr<Environment> inner_;
};

class TestPatternEnvironment final : public Wrapper {
public:
  using Wrapper::Wrapper;

  std::vector<Display> displays() override { return {test_pattern_display()}; }
  // The pattern has one size whatever the display and scale.
  std::shared_ptr<FrameSource> screenSource(const Display &, int, int, int fps) override {
    return TestPatternSource::create(fps);
  }

private:
  bool screenCapture() override { return true; }
};

class DryRunEnvironment final : public Wrapper {
public:
  DryRunEnvironment(std::shared_ptr<Environment> inner, std::string logPath)
      : Wrapper(std::move(inner)), logPath_(std::move(logPath)) {}

  std::unique_ptr<Clipboard> clipboard() override { return makePrivateClipboard(); }

  // A log that cannot be opened leaves input to the desktop, while the
  // clipboard stays private.
  std::unique_ptr<InputSink> ownInputSink() override {
    if (auto log = DryRunLog::open(logPath_)) {
      return std::make_unique<DryRunInput>(std::move(*log), makePrivateClipboard());
    }
    return std::make_unique<Injector>(
        Injector::Parts{inner_->injectorBackend(), makePrivateClipboard(), uptimeSeconds});
  }

private:
  bool input() override { return true; }

  std::string logPath_;
};

} // namespace

std::shared_ptr<Environment> withOptions(std::shared_ptr<Environment> desktop,
                                         const Options &options) {
  std::shared_ptr<Environment> environment = std::move(desktop);
  if (options.testPattern) {
    environment = std::make_shared<TestPatternEnvironment>(std::move(environment));
  }
  if (options.dryRunInput) {
    environment = std::make_shared<DryRunEnvironment>(std::move(environment), *options.dryRunInput);
  }
  return environment;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

} // namespace xoq::screen
