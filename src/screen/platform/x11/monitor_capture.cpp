#include "screen/platform/x11/monitor_capture.hpp"

#include "screen/platform/x11/monitors.hpp"

#include <fmt/format.h>

namespace xoq::x11 {

namespace {

std::string goneText(std::uint32_t id) {
  return fmt::format("display {} is gone", id);
}

} // namespace

MonitorCapture::MonitorCapture(Connection connection, Grabber grabber, screen::Scaler scaler,
                               screen::FramePool pool)
    : connection_(std::move(connection)), grabber_(std::move(grabber)), scaler_(std::move(scaler)),
      pool_(std::move(pool)) {}

std::expected<MonitorCapture, std::string> MonitorCapture::open(std::string_view displayName,
                                                                std::uint32_t monitorId, int width,
                                                                int height,
                                                                CaptureOptions options) {
  if (width < 2 || height < 2) {
    return std::unexpected(fmt::format("bad frame size {}x{}", width, height));
  }
  auto connection = Connection::open(displayName);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  ::Display *d = connection->get();
  auto monitor = findMonitor(d, monitorId);
  if (!monitor) {
    return std::unexpected(goneText(monitorId));
  }
  Rect area{monitor->x, monitor->y, monitor->width, monitor->height};
  auto grabber = Grabber::create(d, area, options.allowShm);
  if (!grabber) {
    return std::unexpected(grabber.error());
  }
  auto scaler = screen::Scaler::create(area.width, area.height, width, height);
  if (!scaler) {
    return std::unexpected(scaler.error());
  }
  MonitorCapture c(std::move(*connection), std::move(*grabber), std::move(*scaler),
                   screen::FramePool(width, height));
  c.options_ = options;
  c.monitorId_ = monitorId;
  c.damage_ = DamageWatch(d, area);
  if (c.connection_.lost()) {
    return std::unexpected(c.connection_.lostText());
  }
  return c;
}

std::expected<void, std::string> MonitorCapture::failure() {
  if (connection_.lost()) {
    return std::unexpected(connection_.lostText());
  }
  // A read can fail when the monitor shrank or went away under us.
  if (!findMonitor(connection_.get(), monitorId_) || connection_.lost()) {
    return std::unexpected(connection_.lost() ? connection_.lostText() : goneText(monitorId_));
  }
  return std::unexpected(fmt::format("cannot read display {}", monitorId_));
}

std::expected<std::optional<screen::Frame>, std::string> MonitorCapture::next() {
  if (connection_.lost()) {
    return std::unexpected(connection_.lostText());
  }
  ::Display *d = connection_.get();
  auto now = std::chrono::steady_clock::now();
  bool damaged = damage_.poll();
  bool recheck = now - lastRead_ >= options_.recheck;

  std::optional<CursorImage> cursor;
  if (options_.showCursor) {
    cursor = readCursor(d);
  }
  if (connection_.lost()) {
    return std::unexpected(connection_.lostText());
  }
  const Rect &area = grabber_.rect();
  bool cursorChanged = false;
  if (cursor.has_value() != cursor_.has_value()) {
    cursorChanged = true;
  } else if (cursor && !cursor->sameAs(*cursor_)) {
    cursorChanged = cursor->overlaps(area) || cursor_->overlaps(area);
  }

  // A monitor removed while the root stays readable would otherwise go on
  // being captured as a stale rectangle.
  if (recheck && delivered_ && !findMonitor(d, monitorId_)) {
    return std::unexpected(connection_.lost() ? connection_.lostText() : goneText(monitorId_));
  }
  bool contentChanged = false;
  if (!delivered_ || damaged || recheck) {
    if (!grabber_.grab()) {
      auto f = failure();
      return std::unexpected(f.error());
    }
    ++reads_;
    lastRead_ = now;
    contentChanged = !delivered_ || !screen::samePixels(grabber_.latest(), grabber_.previous());
  }
  if (delivered_ && !contentChanged && !cursorChanged) {
    return std::optional<screen::Frame>();
  }

  auto image = pool_.take();
  scaler_.run(grabber_.latest(), *image);
  if (cursor && cursor->overlaps(area)) {
    compositeCursor(*image, *cursor, area);
  }
  cursor_ = std::move(cursor);
  delivered_ = true;
  return std::optional<screen::Frame>(pool_.share(std::move(image)));
}

} // namespace xoq::x11
