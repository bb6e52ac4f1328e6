// The host clipboard through a remote desktop session's selection calls:
// the portal's Clipboard interface, or on GNOME without it Mutter's own
// remote desktop session. Both offer and read MIME types through pipes.
#pragma once

#include "screen/platform/clipboard.hpp"
#include "screen/platform/portal/bus.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace xoq::portal {

// Which service answers the selection calls and how it spells them.
struct SelectionApi {
  const char *destination;
  std::string path;
  const char *interface;
  // The portal's methods and signals lead with the session handle.
  std::string sessionHandle;
  const char *mimeTypesKey;    // "mime_types" or "mime-types"
  const char *sessionOwnerKey; // "session_is_owner" or "session-is-owner"
};

class RemoteClipboard : public screen::Clipboard {
public:
  // Starts watching the selection; EnableClipboard (Mutter) was called.
  static std::unique_ptr<RemoteClipboard> watch(std::shared_ptr<Bus> bus, SelectionApi api);
  ~RemoteClipboard() override;

  void setText(std::string_view utf8) override;
  std::int64_t changeCount() override;
  std::optional<std::string> text(std::size_t maxBytes) override;

  struct Key {
    explicit Key() = default;
  };
  RemoteClipboard(Key, std::shared_ptr<Bus> bus, SelectionApi api);

private:
  GVariant *withSession(GVariant *rest) const;
  void ownerChanged(GVariant *options);
  void transfer(const char *mimeType, std::uint32_t serial);
  Call call(const char *method) const;

  std::shared_ptr<Bus> bus_;
  SelectionApi api_;
  Subscription owner_;
  Subscription transfer_;
  std::mutex mutex_;
  std::int64_t changes_ = 0;
  bool ours_ = false;
  std::string hostTextType_; // empty: the host holds no text
  std::string offered_;
};

} // namespace xoq::portal
