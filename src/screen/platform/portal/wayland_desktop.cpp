#include "screen/platform/portal/wayland_desktop.hpp"

#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace xoq::portal {

namespace {

struct OutputState {
  wl_output *output = nullptr;
  zxdg_output_v1 *xdg = nullptr;
  Output info;
  bool haveLogical = false;
};

struct State {
  wl_registry *registry = nullptr;
  zxdg_output_manager_v1 *manager = nullptr;
  wl_seat *seat = nullptr;
  wl_keyboard *keyboard = nullptr;
  std::vector<std::unique_ptr<OutputState>> outputs;
  std::optional<std::set<std::uint32_t>> keysyms;
  bool keymapDone = false;
};

void readKeymap(State &s, int fd, std::uint32_t size) {
  s.keymapDone = true;
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    return;
  }
  std::unique_ptr<xkb_context, void (*)(xkb_context *)> context(
      xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
  std::unique_ptr<xkb_keymap, void (*)(xkb_keymap *)> keymap(
      context ? xkb_keymap_new_from_buffer(context.get(), static_cast<const char *>(map),
                                           strnlen(static_cast<const char *>(map), size),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
              : nullptr,
      xkb_keymap_unref);
  munmap(map, size);
  if (!keymap) {
    return;
  }
  std::set<std::uint32_t> syms;
  for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap.get());
       k <= xkb_keymap_max_keycode(keymap.get()); ++k) {
    for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts_for_key(keymap.get(), k); ++l) {
      for (xkb_level_index_t v = 0; v < xkb_keymap_num_levels_for_key(keymap.get(), k, l); ++v) {
        const xkb_keysym_t *list = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap.get(), k, l, v, &list);
        syms.insert(list, list + std::max(n, 0));
      }
    }
  }
  s.keysyms = std::move(syms);
}

const wl_keyboard_listener kKeyboard = {
    .keymap =
        [](void *data, wl_keyboard *, std::uint32_t format, int fd, std::uint32_t size) {
          auto &s = *static_cast<State *>(data);
          if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            close(fd);
            s.keymapDone = true;
            return;
          }
          readKeymap(s, fd, size);
        },
    .enter = [](void *, wl_keyboard *, std::uint32_t, wl_surface *, wl_array *) {},
    .leave = [](void *, wl_keyboard *, std::uint32_t, wl_surface *) {},
    .key = [](void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    .modifiers = [](void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t, std::uint32_t) {},
    .repeat_info = [](void *, wl_keyboard *, std::int32_t, std::int32_t) {},
};

const wl_seat_listener kSeat = {
    .capabilities =
        [](void *data, wl_seat *seat, std::uint32_t caps) {
          auto &s = *static_cast<State *>(data);
          if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s.keyboard) {
            s.keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(s.keyboard, &kKeyboard, &s);
          }
        },
    .name = [](void *, wl_seat *, const char *) {},
};

const wl_output_listener kOutput = {
    .geometry = [](void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char *, const char *, std::int32_t) {},
    .mode =
        [](void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t,
           std::int32_t) {
          if (flags & WL_OUTPUT_MODE_CURRENT) {
            static_cast<OutputState *>(data)->info.pixelWidth = width;
          }
        },
    .done = [](void *, wl_output *) {},
    .scale = [](void *, wl_output *, std::int32_t) {},
    .name = [](void *data, wl_output *,
               const char *name) { static_cast<OutputState *>(data)->info.connector = name; },
    .description =
        [](void *data, wl_output *, const char *description) {
          static_cast<OutputState *>(data)->info.description = description;
        },
};

const zxdg_output_v1_listener kXdgOutput = {
    .logical_position =
        [](void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y) {
          auto &o = *static_cast<OutputState *>(data);
          o.info.x = x;
          o.info.y = y;
          o.haveLogical = true;
        },
    .logical_size =
        [](void *data, zxdg_output_v1 *, std::int32_t width, std::int32_t height) {
          auto &o = *static_cast<OutputState *>(data);
          o.info.width = width;
          o.info.height = height;
        },
    .done = [](void *, zxdg_output_v1 *) {},
    .name =
        [](void *data, zxdg_output_v1 *, const char *name) {
          auto &o = *static_cast<OutputState *>(data);
          if (o.info.connector.empty()) {
            o.info.connector = name;
          }
        },
    .description =
        [](void *data, zxdg_output_v1 *, const char *description) {
          auto &o = *static_cast<OutputState *>(data);
          if (o.info.description.empty()) {
            o.info.description = description;
          }
        },
};

const wl_registry_listener kRegistry = {
    .global =
        [](void *data, wl_registry *registry, std::uint32_t name, const char *interface,
           std::uint32_t version) {
          auto &s = *static_cast<State *>(data);
          std::string_view what = interface;
          if (what == wl_output_interface.name) {
            auto o = std::make_unique<OutputState>();
            o->output = static_cast<wl_output *>(
                wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
            wl_output_add_listener(o->output, &kOutput, o.get());
            s.outputs.push_back(std::move(o));
          } else if (what == zxdg_output_manager_v1_interface.name) {
            s.manager = static_cast<zxdg_output_manager_v1 *>(wl_registry_bind(
                registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
          } else if (what == wl_seat_interface.name && !s.seat) {
            s.seat = static_cast<wl_seat *>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
          }
        },
    .global_remove = [](void *, wl_registry *, std::uint32_t) {},
};

void destroy(State &s) {
  for (auto &o : s.outputs) {
    if (o->xdg) {
      zxdg_output_v1_destroy(o->xdg);
    }
    if (wl_output_get_version(o->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(o->output);
    } else {
      wl_output_destroy(o->output);
    }
  }
  if (s.keyboard) {
    wl_keyboard_release(s.keyboard);
  }
  if (s.seat) {
    wl_seat_release(s.seat);
  }
  if (s.manager) {
    zxdg_output_manager_v1_destroy(s.manager);
  }
  if (s.registry) {
    wl_registry_destroy(s.registry);
  }
}

} // namespace

std::expected<WaylandDesktop, std::string> readWaylandDesktop(bool withKeymap) {
  std::unique_ptr<wl_display, void (*)(wl_display *)> display(wl_display_connect(nullptr),
                                                              wl_display_disconnect);
  if (!display) {
    return std::unexpected("cannot connect to the Wayland display");
  }
  State s;
  s.registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(s.registry, &kRegistry, &s);
  bool ok = wl_display_roundtrip(display.get()) >= 0;
  if (ok && s.manager) {
    for (auto &o : s.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(s.manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutput, o.get());
    }
  }
  if (ok && withKeymap && s.seat) {
    wl_seat_add_listener(s.seat, &kSeat, &s);
  }
  // Bindings, then their first events, then the keyboard's map.
  for (int i = 0; ok && i < 3; ++i) {
    ok = wl_display_roundtrip(display.get()) >= 0;
  }
  WaylandDesktop out;
  for (auto &o : s.outputs) {
    if (o->info.width > 0 && o->info.height > 0) {
      out.outputs.push_back(o->info);
    }
  }
  out.keysyms = std::move(s.keysyms);
  destroy(s);
  if (!ok) {
    return std::unexpected("the Wayland display went away");
  }
  return out;
}

} // namespace xoq::portal
