#include "screen/platform/wlroots/outputs.hpp"

#include "screen/platform/display_id.hpp"

#include <algorithm>

namespace xoq::wlroots {

double OutputInfo::pixelsPerPoint() const {
  if (width > 0 && pixelWidth > 0) {
    return static_cast<double>(pixelWidth) / width;
  }
  return scale;
}

struct Outputs::Output {
  std::uint32_t global = 0;
  std::uint32_t version = 0;
  wl_output *output = nullptr;
  zxdg_output_v1 *xdg = nullptr;
  OutputInfo info;
  bool sized = false; // xdg-output gave its logical size
  bool moded = false;
  bool removed = false;

  ~Output() {
    if (xdg) {
      zxdg_output_v1_destroy(xdg);
    }
    if (output) {
      version >= WL_OUTPUT_RELEASE_SINCE_VERSION ? wl_output_release(output)
                                                 : wl_output_destroy(output);
    }
  }
};

namespace {

void onGeometry(void *, wl_output *, int32_t, int32_t, int32_t, int32_t, int32_t, const char *,
                const char *, int32_t) {}
void onDone(void *, wl_output *) {}
void onName(void *, wl_output *, const char *) {}
void onDescription(void *, wl_output *, const char *) {}
void onXdgDone(void *, zxdg_output_v1 *) {}
void onXdgDescription(void *, zxdg_output_v1 *, const char *) {}

} // namespace

Outputs::Outputs(Connection &connection) : connection_(connection) {
  manager_ =
      static_cast<zxdg_output_manager_v1 *>(connection_.bind(&zxdg_output_manager_v1_interface, 3));
  refresh();
}

Outputs::~Outputs() {
  outputs_.clear();
  if (manager_) {
    zxdg_output_manager_v1_destroy(manager_);
  }
}

void Outputs::refresh() {
  for (const Global &g : connection_.globals()) {
    if (g.interface != wl_output_interface.name) {
      continue;
    }
    bool known = std::any_of(outputs_.begin(), outputs_.end(),
                             [&](const auto &o) { return o->global == g.name; });
    if (!known) {
      add(g);
    }
  }
  for (auto &o : outputs_) {
    bool present = std::any_of(connection_.globals().begin(), connection_.globals().end(),
                               [&](const Global &g) { return g.name == o->global; });
    o->removed = o->removed || !present;
  }
}

void Outputs::add(const Global &global) {
  static const wl_output_listener outputListener = {
      .geometry = onGeometry,
      .mode =
          [](void *data, wl_output *, std::uint32_t flags, std::int32_t w, std::int32_t h,
             std::int32_t) {
            auto *o = static_cast<Output *>(data);
            if (flags & WL_OUTPUT_MODE_CURRENT) {
              o->info.pixelWidth = w;
              o->info.pixelHeight = h;
              o->moded = true;
            }
          },
      .done = onDone,
      .scale = [](void *data, wl_output *,
                  std::int32_t factor) { static_cast<Output *>(data)->info.scale = factor; },
      .name = onName,
      .description = onDescription,
  };
  static const zxdg_output_v1_listener xdgListener = {
      .logical_position =
          [](void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y) {
            auto *o = static_cast<Output *>(data);
            o->info.x = x;
            o->info.y = y;
          },
      .logical_size =
          [](void *data, zxdg_output_v1 *, std::int32_t w, std::int32_t h) {
            auto *o = static_cast<Output *>(data);
            o->info.width = w;
            o->info.height = h;
            o->sized = true;
          },
      .done = onXdgDone,
      .name =
          [](void *data, zxdg_output_v1 *, const char *name) {
            auto *o = static_cast<Output *>(data);
            o->info.name = name;
            o->info.id = screen::monitorId(o->info.name);
          },
      .description = onXdgDescription,
  };
  auto o = std::make_unique<Output>();
  o->global = global.name;
  o->version = std::min<std::uint32_t>(global.version, 4);
  o->output =
      static_cast<wl_output *>(connection_.bindGlobal(global, &wl_output_interface, o->version));
  wl_output_add_listener(o->output, &outputListener, o.get());
  if (manager_) {
    o->xdg = zxdg_output_manager_v1_get_xdg_output(manager_, o->output);
    zxdg_output_v1_add_listener(o->xdg, &xdgListener, o.get());
  }
  outputs_.push_back(std::move(o));
}

std::vector<OutputInfo> Outputs::list() const {
  std::vector<OutputInfo> out;
  for (const auto &o : outputs_) {
    if (!o->removed && o->sized && o->moded && !o->info.name.empty()) {
      out.push_back(o->info);
    }
  }
  return out;
}

wl_output *Outputs::find(std::uint32_t id) const {
  for (const auto &o : outputs_) {
    if (!o->removed && o->info.id == id && !o->info.name.empty()) {
      return o->output;
    }
  }
  return nullptr;
}

bool Outputs::gone(const wl_output *output) const {
  for (const auto &o : outputs_) {
    if (o->output == output) {
      return o->removed;
    }
  }
  return true;
}

} // namespace xoq::wlroots
