#include "screen/platform/x11/selection_clipboard.hpp"

#include "common/error.hpp"
#include "screen/platform/x11/connection.hpp"
#include "wire/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace xoq::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Larger texts go out in pieces of this size (INCR).
constexpr std::size_t kChunk = 64 * 1024;
// A transfer that makes no progress for this long is dropped.
constexpr auto kStall = std::chrono::seconds(10);

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// STRING is Latin-1; characters beyond it become '?'.
std::string utf8ToLatin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (len == 2 && i + 1 < utf8.size()) {
      unsigned cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

} // namespace

struct SelectionClipboard::Worker {
  SelectionClipboard &owner;
  Connection connection;
  Window window = None;
  int fixesEvent = 0;
  Atom clipboard, targets, timestamp, utf8, string, text, incr, atom, integer, property, stamp;

  // Our side as owner.
  std::shared_ptr<const std::string> owned;
  bool claiming = false; // waiting for a server time to claim with
  bool owning = false;
  Time ownTime = CurrentTime;

  // Reading another owner's text.
  struct Fetch {
    Atom target = None;
    bool incremental = false;
    bool tooBig = false;
    std::string data;
    Clock::time_point deadline;
  };
  std::optional<Fetch> fetch;

  // Serving our text in pieces.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    bool done = false; // the closing empty piece went out
    Clock::time_point deadline;
  };
  std::vector<Transfer> transfers;

  Worker(SelectionClipboard &o, Connection c) : owner(o), connection(std::move(c)) {}

  ::Display *d() const { return connection.get(); }

  std::expected<void, std::string> init() {
    int fixesError = 0;
    if (!XFixesQueryExtension(d(), &fixesEvent, &fixesError)) {
      return std::unexpected("the X server has no XFixes extension");
    }
    int major = 0;
    int minor = 0;
    XFixesQueryVersion(d(), &major, &minor);
    Window root = DefaultRootWindow(d());
    window = XCreateSimpleWindow(d(), root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d(), window, PropertyChangeMask);
    auto intern = [&](const char *name) { return XInternAtom(d(), name, False); };
    clipboard = intern("CLIPBOARD");
    targets = intern("TARGETS");
    timestamp = intern("TIMESTAMP");
    utf8 = intern("UTF8_STRING");
    string = XA_STRING;
    text = intern("TEXT");
    incr = intern("INCR");
    atom = XA_ATOM;
    integer = XA_INTEGER;
    property = intern("XOQ_SELECTION");
    stamp = intern("XOQ_TIMESTAMP");
    XFixesSelectSelectionInput(d(), window, clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    if (!connection.sync()) {
      return std::unexpected(connection.lostText());
    }
    return {};
  }

  ~Worker() {
    if (window != None && !connection.lost()) {
      XDestroyWindow(d(), window);
      connection.sync();
    }
  }

  void run(int wakeFd) {
    pthread_setname_np(pthread_self(), "xoq.clipboard");
    while (!connection.lost()) {
      pollfd fds[2] = {{ConnectionNumber(d()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // Queued events first: poll only sees what Xlib has not read yet.
      if (XPending(d()) == 0) {
        ::poll(fds, 2, 500);
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wakeFd, buf, sizeof buf) > 0) {
        }
      }
      {
        std::lock_guard lock(owner.mutex_);
        if (owner.stopping_) {
          return;
        }
        if (owner.pending_) {
          owned = std::make_shared<const std::string>(std::move(*owner.pending_));
          owner.pending_.reset();
          claim();
        }
      }
      while (!connection.lost() && XPending(d()) > 0) {
        XEvent event;
        XNextEvent(d(), &event);
        handle(event);
      }
      expire();
      owner.transfers_.store(transfers.size());
      XFlush(d());
    }
  }

  // A claim needs a real server time, which a property change reports.
  void claim() {
    claiming = true;
    owning = true;
    XChangeProperty(d(), window, stamp, atom, 32, PropModeAppend, nullptr, 0);
  }

  void handle(XEvent &event) {
    if (event.type == fixesEvent + XFixesSelectionNotify) {
      onOwnerChange(reinterpret_cast<XFixesSelectionNotifyEvent &>(event));
      return;
    }
    switch (event.type) {
    case PropertyNotify:
      onProperty(event.xproperty);
      break;
    case SelectionRequest:
      onRequest(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard && !claiming) {
        owning = false;
      }
      break;
    case SelectionNotify:
      onConverted(event.xselection);
      break;
    case DestroyNotify:
      // A requestor that went away mid-transfer takes nothing more.
      std::erase_if(transfers,
                    [&](const Transfer &t) { return t.requestor == event.xdestroywindow.window; });
      break;
    default:
      break;
    }
  }

  void onOwnerChange(const XFixesSelectionNotifyEvent &e) {
    if (e.selection != clipboard || e.owner == window) {
      return; // our own ownership is not a change of the host's
    }
    if (claiming || (owning && e.selection_timestamp < ownTime)) {
      return; // older than our claim, which wins
    }
    owning = false;
    if (e.owner == None) {
      finish(std::nullopt); // the owner went away: no text any more
      return;
    }
    startFetch(utf8, e.timestamp);
  }

  void startFetch(Atom target, Time time) {
    fetch = Fetch{target, false, false, {}, Clock::now() + kStall};
    XDeleteProperty(d(), window, property);
    XConvertSelection(d(), clipboard, target, property, window, time);
  }

  void finish(std::optional<std::string> result) {
    fetch.reset();
    std::lock_guard lock(owner.mutex_);
    ++owner.count_;
    owner.text_ = std::move(result);
  }

  // Reads our property, deleting it (which also asks an INCR owner for more).
  std::optional<std::pair<Atom, std::string>> takeProperty() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    long longs = static_cast<long>((kLimit + 4096) / 4);
    if (XGetWindowProperty(d(), window, property, 0, longs, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    if (data) {
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<char *>(data), items * unit);
      XFree(data);
    }
    if (after > 0) {
      bytes.resize(kLimit + 1); // too long either way
    }
    return std::make_pair(type, std::move(bytes));
  }

  void onConverted(const XSelectionEvent &e) {
    if (!fetch || e.selection != clipboard || e.requestor != window) {
      return;
    }
    if (e.property == None) {
      if (fetch->target == utf8) {
        startFetch(string, e.time); // not every owner offers UTF-8
      } else {
        finish(std::nullopt);
      }
      return;
    }
    auto got = takeProperty();
    if (!got) {
      finish(std::nullopt);
      return;
    }
    if (got->first == incr) {
      fetch->incremental = true;
      fetch->deadline = Clock::now() + kStall;
      return;
    }
    append(got->second);
    complete(got->first);
  }

  void append(const std::string &piece) {
    if (fetch->tooBig || fetch->data.size() + piece.size() > kLimit) {
      fetch->tooBig = true;
      fetch->data.clear();
      return;
    }
    fetch->data += piece;
  }

  void complete(Atom type) {
    if (fetch->tooBig || (type != utf8 && type != string && type != text)) {
      finish(std::nullopt);
      return;
    }
    std::string out = type == string ? latin1ToUtf8(fetch->data) : utf8_lossy(fetch->data);
    if (out.size() > kLimit) {
      finish(std::nullopt);
      return;
    }
    finish(std::move(out));
  }

  void onProperty(const XPropertyEvent &e) {
    if (e.window == window && e.atom == stamp && claiming) {
      claiming = false;
      ownTime = e.time;
      XSetSelectionOwner(d(), clipboard, window, ownTime);
      owning = XGetSelectionOwner(d(), clipboard) == window;
      return;
    }
    if (e.window == window && e.atom == property && e.state == PropertyNewValue && fetch &&
        fetch->incremental) {
      auto got = takeProperty();
      if (!got) {
        finish(std::nullopt);
        return;
      }
      fetch->deadline = Clock::now() + kStall;
      if (got->second.empty()) {
        complete(got->first);
      } else {
        append(got->second);
      }
      return;
    }
    if (e.state == PropertyDelete) {
      for (Transfer &t : transfers) {
        if (t.requestor == e.window && t.property == e.atom) {
          sendPiece(t);
          break;
        }
      }
      std::erase_if(transfers, [](const Transfer &t) { return t.requestor == None; });
    }
  }

  // Writes to a window of another client: it may be gone already, which is
  // that client's problem only.
  template <class F> bool onForeignWindow(F &&f) {
    ErrorTrap trap(d());
    f();
    return !trap.check();
  }

  void sendPiece(Transfer &t) {
    if (t.done) {
      t.requestor = None; // the empty closing piece was taken: finished
      return;
    }
    std::size_t n = std::min(kChunk, t.data->size() - t.offset);
    const auto *bytes = reinterpret_cast<const unsigned char *>(t.data->data() + t.offset);
    bool ok = onForeignWindow([&] {
      XChangeProperty(d(), t.requestor, t.property, t.type, 8, PropModeReplace, bytes,
                      static_cast<int>(n));
    });
    t.offset += n;
    t.done = n == 0;
    t.deadline = Clock::now() + kStall;
    if (!ok) {
      t.requestor = None;
    }
  }

  void onRequest(const XSelectionRequestEvent &r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Obsolete clients name no property: the target is used instead.
    Atom prop = r.property == None ? r.target : r.property;
    bool ours = r.selection == clipboard && owning && !claiming && owned &&
                (r.time == CurrentTime || r.time >= ownTime);
    if (ours && serve(r.requestor, prop, r.target)) {
      reply.property = prop;
    }
    onForeignWindow([&] {
      XEvent out{};
      out.xselection = reply;
      XSendEvent(d(), r.requestor, False, NoEventMask, &out);
    });
  }

  bool serve(Window requestor, Atom prop, Atom target) {
    if (target == targets) {
      Atom list[] = {targets, timestamp, utf8, string, text};
      return onForeignWindow([&] {
        XChangeProperty(d(), requestor, prop, atom, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(list), 5);
      });
    }
    if (target == timestamp) {
      long t = static_cast<long>(ownTime);
      return onForeignWindow([&] {
        XChangeProperty(d(), requestor, prop, integer, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&t), 1);
      });
    }
    if (target != utf8 && target != text && target != string) {
      return false;
    }
    auto data =
        target == string ? std::make_shared<const std::string>(utf8ToLatin1(*owned)) : owned;
    Atom type = target == string ? string : utf8;
    if (data->size() <= kChunk) {
      return onForeignWindow([&] {
        XChangeProperty(d(), requestor, prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(data->data()),
                        static_cast<int>(data->size()));
      });
    }
    long size = static_cast<long>(data->size());
    bool ok = onForeignWindow([&] {
      XSelectInput(d(), requestor, PropertyChangeMask | StructureNotifyMask);
      XChangeProperty(d(), requestor, prop, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&size), 1);
    });
    if (ok) {
      transfers.push_back(
          {requestor, prop, type, std::move(data), 0, false, Clock::now() + kStall});
    }
    return ok;
  }

  void expire() {
    auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer &t) { return now > t.deadline; });
    if (fetch && now > fetch->deadline) {
      finish(std::nullopt);
    }
  }
};

std::expected<std::unique_ptr<SelectionClipboard>, std::string>
SelectionClipboard::open(std::string_view displayName) {
  auto connection = Connection::open(displayName);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  std::unique_ptr<SelectionClipboard> c(new SelectionClipboard());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected("cannot make a pipe: " + last_os_error());
  }
  c->wakeRead_.reset(fds[0]);
  c->wakeWrite_.reset(fds[1]);
  c->worker_ = std::make_unique<Worker>(*c, std::move(*connection));
  if (auto ok = c->worker_->init(); !ok) {
    return std::unexpected(ok.error());
  }
  c->thread_ = std::thread([p = c.get()] { p->worker_->run(p->wakeRead_.get()); });
  return c;
}

SelectionClipboard::~SelectionClipboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SelectionClipboard::wake() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &c, 1);
}

void SelectionClipboard::setText(std::string utf8) {
  {
    std::lock_guard lock(mutex_);
    ++count_;
    text_ = utf8;
    pending_ = std::move(utf8);
  }
  wake();
}

std::int64_t SelectionClipboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<std::string> SelectionClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

} // namespace xoq::x11
