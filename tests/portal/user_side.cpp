// The half of the portal tests that runs as the desktop's user: a line
// interpreter over the portal environment, driven by the root half through
// its standard input. Without --user-side the binary runs the tests.
#include "screen/platform/portal/portal_environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace xoq;
using namespace std::chrono_literals;

struct Recorder {
  std::mutex mutex;
  std::condition_variable arrived;
  screen::Frame latest;
  int frames = 0;
  std::string stopped;
};

void say(const std::string &line) {
  std::cout << line << std::endl;
}

std::optional<screen::MouseButton> buttonNamed(const std::string &name) {
  if (name == "left") {
    return screen::MouseButton::left;
  }
  if (name == "right") {
    return screen::MouseButton::right;
  }
  if (name == "middle") {
    return screen::MouseButton::middle;
  }
  return std::nullopt;
}

std::u32string utf32(const std::string &utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n && i + k < utf8.size(); ++k) {
      v = (v << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    out.push_back(v);
    i += n;
  }
  return out;
}

int userSide() {
  portal::PortalOptions options;
  options.dialogTimeout = 90s;
  options.log = [](const std::string &line) { say("log " + line); };
  auto env = portal::makePortalEnvironment(options);
  if (!env) {
    say("error " + env.error());
    return 1;
  }
  Recorder rec;
  std::shared_ptr<screen::FrameSource> source;
  std::unique_ptr<screen::InjectorBackend> input;
  std::unique_ptr<screen::Clipboard> clip;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "displays") {
      std::string out = "ok";
      for (const Display &d : (*env)->displays()) {
        out += " " + std::to_string(d.id) + ":" + std::to_string(static_cast<int>(d.width)) + "x" +
               std::to_string(static_cast<int>(d.height));
      }
      say(out);
    } else if (cmd == "start") {
      int w = 0, h = 0;
      in >> w >> h;
      auto displays = (*env)->displays();
      if (displays.empty()) {
        say("error no display");
        continue;
      }
      {
        // Only this source's frames count from now on.
        std::lock_guard lock(rec.mutex);
        rec.latest = nullptr;
        rec.frames = 0;
        rec.stopped.clear();
      }
      source = (*env)->screenSource(displays.front(), w, h, 30);
      auto started = source->start(
          [&rec](screen::Frame f) {
            std::lock_guard lock(rec.mutex);
            rec.latest = std::move(f);
            ++rec.frames;
            rec.arrived.notify_all();
          },
          [&rec](std::string why) {
            std::lock_guard lock(rec.mutex);
            rec.stopped = why;
            rec.arrived.notify_all();
          });
      if (!started) {
        // As the session shows it: the hint while nothing is granted.
        auto &p = (*env)->permissions();
        say("error " + (p.screenCapture() ? started.error() : p.captureHint()));
      } else {
        say("ok");
      }
    } else if (cmd == "pixel") {
      int x = 0, y = 0;
      in >> x >> y;
      std::unique_lock lock(rec.mutex);
      rec.arrived.wait_for(lock, 20s, [&] { return rec.latest != nullptr; });
      if (!rec.latest || x >= rec.latest->width || y >= rec.latest->height) {
        say("error no frame");
        continue;
      }
      const std::uint8_t *p = rec.latest->pixels.data() + y * rec.latest->stride + x * 4;
      say("ok " + std::to_string(p[2]) + " " + std::to_string(p[1]) + " " + std::to_string(p[0]) +
          " " + std::to_string(rec.latest->width) + "x" + std::to_string(rec.latest->height));
    } else if (cmd == "frames") {
      std::lock_guard lock(rec.mutex);
      say("ok " + std::to_string(rec.frames));
    } else if (cmd == "stopped") {
      std::unique_lock lock(rec.mutex);
      rec.arrived.wait_for(lock, 20s, [&] { return !rec.stopped.empty(); });
      say("ok " + rec.stopped);
    } else if (cmd == "stop") {
      if (source) {
        source->stop();
      }
      source.reset();
      say("ok");
    } else if (cmd == "perm") {
      auto &p = (*env)->permissions();
      say(std::string("ok ") + (p.screenCapture() ? "1" : "0") + " " + (p.input() ? "1" : "0"));
    } else if (cmd == "input") {
      input = (*env)->injectorBackend();
      say("ok");
    } else if (cmd == "release") {
      input.reset();
      say("ok");
    } else if (cmd == "move" && input) {
      double x = 0, y = 0;
      in >> x >> y;
      input->move(x, y, std::nullopt);
      say("ok");
    } else if (cmd == "button" && input) {
      std::string name, state;
      double x = 0, y = 0;
      in >> name >> state >> x >> y;
      input->button(buttonNamed(name).value_or(screen::MouseButton::left), state == "down", x, y,
                    1);
      say("ok");
    } else if (cmd == "scroll" && input) {
      int dx = 0, dy = 0;
      in >> dx >> dy;
      input->scroll(dx, dy);
      say("ok");
    } else if (cmd == "key" && input) {
      int code = 0;
      std::string state;
      std::uint64_t flags = 0;
      in >> code >> state >> std::hex >> flags;
      input->key(static_cast<std::uint16_t>(code), state == "down", flags);
      say("ok");
    } else if (cmd == "text" && input) {
      std::string rest;
      std::getline(in, rest);
      input->text(utf32(rest.empty() ? rest : rest.substr(1)));
      say("ok");
    } else if (cmd == "clip") {
      clip = (*env)->clipboard();
      say("ok " + std::to_string(clip->changeCount()));
    } else if (cmd == "clipset" && clip) {
      std::string rest;
      std::getline(in, rest);
      clip->setText(rest.empty() ? rest : rest.substr(1));
      say("ok " + std::to_string(clip->changeCount()));
    } else if (cmd == "clipcount" && clip) {
      say("ok " + std::to_string(clip->changeCount()));
    } else if (cmd == "cliplen" && clip) {
      auto text = clip->text(1 << 20);
      say(text ? "ok " + std::to_string(text->size()) : "error no text");
    } else if (cmd == "clipget" && clip) {
      auto text = clip->text(1 << 20);
      say(text ? "ok " + *text : "error no text");
    } else {
      say("error unknown " + cmd);
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "--user-side") {
    return userSide();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
