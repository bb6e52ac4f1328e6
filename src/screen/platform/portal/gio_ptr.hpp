// Owning handles for GLib and gio objects, so every path frees them once.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace xoq::portal {

struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectFree>;

struct VariantFree {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

struct ErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The error's message without GDBus's "GDBus.Error:name: " prefix.
inline std::string errorText(const GError *error) {
  if (!error) {
    return "unknown error";
  }
  GError *copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "unknown error";
  g_error_free(copy);
  return text;
}

} // namespace xoq::portal
