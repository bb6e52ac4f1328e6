#include "screen/platform/wlroots/data_control_clipboard.hpp"

#include "common/fd.hpp"
#include "screen/platform/wlroots/wayland.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace xoq::wlroots {

XOQ_WAYLAND_OWNED(zwlr_data_control_manager_v1, zwlr_data_control_manager_v1_destroy);
XOQ_WAYLAND_OWNED(zwlr_data_control_device_v1, zwlr_data_control_device_v1_destroy);
XOQ_WAYLAND_OWNED(zwlr_data_control_source_v1, zwlr_data_control_source_v1_destroy);
XOQ_WAYLAND_OWNED(zwlr_data_control_offer_v1, zwlr_data_control_offer_v1_destroy);

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// A reader that takes longer than this for a selection is given up on.
constexpr auto kTransferTimeout = std::chrono::seconds(3);

constexpr std::string_view kTextMimes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                           "TEXT", "STRING"};

// Our text on its way to one requestor.
struct Write {
  UniqueFd fd;
  std::shared_ptr<const std::string> data;
  std::size_t done = 0;
  Clock::time_point deadline;
};

struct Source {
  Owned<zwlr_data_control_source_v1> source;
  std::shared_ptr<const std::string> text;
};

} // namespace

// Owned by the event thread; the session thread only posts commands.
struct DataControlClipboard::Loop {
  std::unique_ptr<Connection> connection;
  Owned<wl_seat> seat;
  Owned<zwlr_data_control_manager_v1> manager;
  Owned<zwlr_data_control_device_v1> device;
  std::map<zwlr_data_control_offer_v1 *, std::vector<std::string>> announced;
  Owned<zwlr_data_control_offer_v1> selection;
  std::vector<std::string> selectionMimes;
  std::vector<Source> sources;
  std::vector<Write> writes;

  std::atomic<std::int64_t> changes{0};
  std::atomic<bool> dead{false};
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;

  // Runs `f` on the event thread and waits for it; false when the thread is
  // gone.
  bool call(std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
      std::lock_guard lock(mutex);
      if (stopping || dead) {
        return false;
      }
      commands.push_back([f = std::move(f), done] {
        f();
        done->set_value();
      });
    }
    poke();
    return future.wait_for(kAnswerTimeout * 2) == std::future_status::ready;
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void run();
  void runCommands();
  void serveWrites(std::span<pollfd> polled);
  void listen();
  void onSelection(zwlr_data_control_offer_v1 *offer);
  void onSend(zwlr_data_control_source_v1 *source, const char *mime, int fd);
  void onCancelled(zwlr_data_control_source_v1 *source);
  void setText(std::shared_ptr<const std::string> text);
  UniqueFd receive();
};

void DataControlClipboard::Loop::listen() {
  static const zwlr_data_control_offer_v1_listener offerListener = {
      .offer =
          [](void *data, zwlr_data_control_offer_v1 *offer, const char *mime) {
            static_cast<Loop *>(data)->announced[offer].emplace_back(mime);
          },
  };
  static const zwlr_data_control_device_v1_listener deviceListener = {
      .data_offer =
          [](void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer) {
            auto *loop = static_cast<Loop *>(data);
            loop->announced[offer];
            zwlr_data_control_offer_v1_add_listener(offer, &offerListener, loop);
          },
      .selection =
          [](void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer) {
            static_cast<Loop *>(data)->onSelection(offer);
          },
      .finished =
          [](void *data, zwlr_data_control_device_v1 *) {
            auto *loop = static_cast<Loop *>(data);
            loop->device.reset();
            loop->dead = true;
          },
      .primary_selection =
          [](void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer) {
            // Not followed: the offer is dropped unless it is also the selection.
            auto *loop = static_cast<Loop *>(data);
            if (offer && offer != loop->selection.get()) {
              loop->announced.erase(offer);
              zwlr_data_control_offer_v1_destroy(offer);
            }
          },
  };
  zwlr_data_control_device_v1_add_listener(device.get(), &deviceListener, this);
}

void DataControlClipboard::Loop::onSelection(zwlr_data_control_offer_v1 *offer) {
  if (offer != selection.get()) {
    selection.reset(offer);
  }
  auto it = announced.find(offer);
  selectionMimes = it == announced.end() ? std::vector<std::string>() : std::move(it->second);
  if (it != announced.end()) {
    announced.erase(it);
  }
  bool ours =
      std::find(selectionMimes.begin(), selectionMimes.end(), kOwnMime) != selectionMimes.end();
  if (!ours) {
    changes.fetch_add(1);
  }
}

void DataControlClipboard::Loop::onSend(zwlr_data_control_source_v1 *source, const char *, int fd) {
  UniqueFd owned(fd);
  auto it = std::find_if(sources.begin(), sources.end(),
                         [&](const Source &s) { return s.source.get() == source; });
  if (it == sources.end()) {
    return;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  writes.push_back({std::move(owned), it->text, 0, Clock::now() + kTransferTimeout});
}

void DataControlClipboard::Loop::onCancelled(zwlr_data_control_source_v1 *source) {
  std::erase_if(sources, [&](const Source &s) { return s.source.get() == source; });
}

void DataControlClipboard::Loop::setText(std::shared_ptr<const std::string> text) {
  static const zwlr_data_control_source_v1_listener sourceListener = {
      .send = [](void *data, zwlr_data_control_source_v1 *source, const char *mime,
                 std::int32_t fd) { static_cast<Loop *>(data)->onSend(source, mime, fd); },
      .cancelled =
          [](void *data, zwlr_data_control_source_v1 *source) {
            static_cast<Loop *>(data)->onCancelled(source);
          },
  };
  if (!device) {
    return;
  }
  Source s{Owned<zwlr_data_control_source_v1>(
               zwlr_data_control_manager_v1_create_data_source(manager.get())),
           std::move(text)};
  zwlr_data_control_source_v1_add_listener(s.source.get(), &sourceListener, this);
  for (std::string_view mime : kTextMimes) {
    zwlr_data_control_source_v1_offer(s.source.get(), std::string(mime).c_str());
  }
  zwlr_data_control_source_v1_offer(s.source.get(), std::string(kOwnMime).c_str());
  zwlr_data_control_device_v1_set_selection(device.get(), s.source.get());
  sources.push_back(std::move(s));
  // The selection event naming our source is in before setText returns.
  (void)connection->roundtrip(kAnswerTimeout);
}

UniqueFd DataControlClipboard::Loop::receive() {
  if (!selection) {
    return {};
  }
  for (std::string_view mime : kTextMimes) {
    if (std::find(selectionMimes.begin(), selectionMimes.end(), mime) == selectionMimes.end()) {
      continue;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return {};
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    zwlr_data_control_offer_v1_receive(selection.get(), std::string(mime).c_str(), writeEnd.get());
    (void)connection->flush();
    return readEnd;
  }
  return {};
}

void DataControlClipboard::Loop::runCommands() {
  std::uint64_t n = 0;
  (void)!::read(wake.get(), &n, sizeof n);
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      if (commands.empty()) {
        return;
      }
      f = std::move(commands.front());
      commands.pop_front();
    }
    f();
  }
}

void DataControlClipboard::Loop::serveWrites(std::span<pollfd> polled) {
  auto now = Clock::now();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Write &w = writes[i];
    if (i < polled.size() && (polled[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      while (w.done < w.data->size()) {
        ssize_t n = ::write(w.fd.get(), w.data->data() + w.done, w.data->size() - w.done);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          if (errno != EAGAIN) {
            w.deadline = now; // the reader went away
          }
          break;
        }
        w.done += static_cast<std::size_t>(n);
      }
    }
  }
  std::erase_if(writes,
                [&](const Write &w) { return w.done >= w.data->size() || w.deadline <= now; });
}

void DataControlClipboard::Loop::run() {
  pthread_setname_np(pthread_self(), "xoq.clipboard");
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        return;
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    for (const Write &w : writes) {
      fds.push_back({w.fd.get(), POLLOUT, 0});
    }
    auto r = connection->wait(fds, std::chrono::milliseconds(writes.empty() ? 1000 : 100));
    if (!r) {
      std::lock_guard lock(mutex);
      dead = true;
      for (auto &f : commands) {
        f(); // they see dead objects and do nothing, but their callers wake
      }
      commands.clear();
      return;
    }
    if (fds[0].revents) {
      runCommands();
    }
    serveWrites(std::span<pollfd>(fds).subspan(1));
  }
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

std::expected<std::unique_ptr<DataControlClipboard>, std::string> DataControlClipboard::open() {
  auto connection = Connection::open();
  if (!connection) {
    return std::unexpected(connection.error());
  }
  auto loop = std::make_shared<Loop>();
  loop->connection = std::move(*connection);
  Connection &c = *loop->connection;
  loop->seat.reset(static_cast<wl_seat *>(c.bind(&wl_seat_interface, 1)));
  loop->manager.reset(static_cast<zwlr_data_control_manager_v1 *>(
      c.bind(&zwlr_data_control_manager_v1_interface, 2)));
  if (!loop->seat || !loop->manager) {
    return std::unexpected("the Wayland compositor \"" + waylandDisplayName() +
                           "\" offers no zwlr_data_control_manager_v1");
  }
  loop->device.reset(
      zwlr_data_control_manager_v1_get_data_device(loop->manager.get(), loop->seat.get()));
  loop->listen();
  if (auto r = c.roundtrip(kAnswerTimeout); !r) {
    return std::unexpected(r.error());
  }
  loop->changes = 0; // the selection held at the start is no change
  loop->thread = std::thread([l = loop.get()] { l->run(); });
  return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(loop)));
}

DataControlClipboard::~DataControlClipboard() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
  }
  loop_->poke();
  if (loop_->thread.joinable()) {
    loop_->thread.join();
  }
}

void DataControlClipboard::setText(std::string_view utf8) {
  auto text = std::make_shared<const std::string>(utf8);
  loop_->call([l = loop_.get(), text] { l->setText(text); });
}

std::int64_t DataControlClipboard::changeCount() {
  return loop_->changes.load();
}

std::optional<std::string> DataControlClipboard::text(std::size_t maxBytes) {
  UniqueFd fd;
  std::shared_ptr<const std::string> own;
  bool ok = loop_->call([&, l = loop_.get()] {
    // Takes in what changed meanwhile, and finds a compositor that went.
    if (!l->connection->roundtrip(kAnswerTimeout)) {
      l->dead = true;
      return;
    }
    bool ours = std::find(l->selectionMimes.begin(), l->selectionMimes.end(), kOwnMime) !=
                l->selectionMimes.end();
    if (ours && !l->sources.empty()) {
      own = l->sources.back().text;
      return;
    }
    fd = l->receive();
  });
  if (!ok) {
    return std::nullopt;
  }
  if (own) {
    return own->size() <= maxBytes ? std::optional<std::string>(*own) : std::nullopt;
  }
  if (!fd) {
    return std::nullopt;
  }
  std::string out;
  auto deadline = Clock::now() + kTransferTimeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      return std::nullopt;
    }
  }
}

} // namespace xoq::wlroots
