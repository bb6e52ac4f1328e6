// The stored grant, against a portal of our own on a private bus that
// answers like xdg-desktop-portal 1.17 and later (RemoteDesktop version 2,
// which keeps grants) or like 1.16 (version 1, which refuses to).
#include "screen/platform/portal/main_loop.hpp"
#include "screen/platform/portal/portal_environment.hpp"
#include "screen/platform/portal/portal_session.hpp"
#include "screen/platform/portal/restore_token.hpp"

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace xoq::portal::testing {
namespace {

using namespace std::chrono_literals;

const char *kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
</node>)";

// What the fake portal was asked, and how it answers.
struct Script {
  std::uint32_t version = 2;
  // Start with this restore token fails, as for a grant revoked meanwhile.
  std::string refusedToken;
  int issued = 0;
  std::vector<std::string> selectDevices; // the options, printed
  std::vector<std::string> restoreTokens; // "" when none was sent
};

class FakePortal {
public:
  FakePortal(const std::string &address, Script &script) : script_(script) {
    GError *raw = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_.reset(
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw));
    if (!connection_) {
      error_ = raw ? raw->message : "no connection";
      g_error_free(raw);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    loop_.run([&] {
      for (int i = 0; node_->interfaces[i]; ++i) {
        static const GDBusInterfaceVTable vtable = {
            &FakePortal::onCall, &FakePortal::onGet, nullptr, {}};
        g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/portal/desktop",
                                          node_->interfaces[i], &vtable, this, nullptr, nullptr);
      }
    });
    auto reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    ok_ = reply != nullptr;
    if (!reply) {
      error_ = raw->message;
      g_error_free(raw);
    }
    if (reply) {
      g_variant_unref(reply);
    }
  }
  ~FakePortal() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
    if (node_) {
      g_dbus_node_info_unref(node_);
    }
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

private:
  static GVariant *onGet(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                         const gchar *name, GError **, gpointer data) {
    auto *self = static_cast<FakePortal *>(data);
    if (std::string_view(name) == "AvailableCursorModes") {
      return g_variant_new_uint32(7);
    }
    return g_variant_new_uint32(self->script_.version);
  }

  static void onCall(GDBusConnection *c, const gchar *sender, const gchar *, const gchar *,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *call,
                     gpointer data) {
    static_cast<FakePortal *>(data)->answer(c, sender, method, parameters, call);
  }

  void answer(GDBusConnection *c, const gchar *sender, std::string_view method,
              GVariant *parameters, GDBusMethodInvocation *call) {
    if (method.rfind("Notify", 0) == 0) {
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    // The options are the last argument of every request.
    GVariant *options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    const gchar *token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string who = std::string(sender).substr(1);
    for (char &ch : who) {
      ch = ch == '.' ? '_' : ch;
    }
    std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    std::uint32_t code = 0;
    std::lock_guard lock(mutex_);
    if (method == "CreateSession") {
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string("/org/freedesktop/portal/desktop/session/1/x"));
    } else if (method == "SelectDevices") {
      gchar *printed = g_variant_print(options, FALSE);
      script_.selectDevices.push_back(printed);
      g_free(printed);
      const gchar *restore = "";
      g_variant_lookup(options, "restore_token", "&s", &restore);
      script_.restoreTokens.push_back(restore);
      restore_ = restore;
    } else if (method == "Start") {
      if (!script_.refusedToken.empty() && restore_ == script_.refusedToken) {
        code = 2;
      } else {
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 1280, 720));
        g_variant_builder_add(&streams, "(u@a{sv})", 42u, g_variant_builder_end(&props));
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        if (script_.version >= 2) {
          std::string issued = "grant-" + std::to_string(++script_.issued);
          g_variant_builder_add(&results, "{sv}", "restore_token",
                                g_variant_new_string(issued.c_str()));
        }
      }
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(c, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  Script &script_;
  std::string restore_;
  std::mutex mutex_;
  MainLoop loop_;
  std::unique_ptr<GDBusConnection, GObjectFree> connection_;
  GDBusNodeInfo *node_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

// A bus of our own, with nothing on it but the fake portal.
class TokenTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string config = dir_.file("bus.conf");
    test_support::write_file(
        config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                "<busconfig><type>session</type><listen>unix:path=" +
                    dir_.file("bus") +
                    "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                    "user=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                    "<allow own=\"*\"/></policy></busconfig>");
    bus_ = test_support::start_program(
        {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config}, dir_.path());
    ASSERT_TRUE(
        test_support::wait_until([&] { return test_support::path_exists(dir_.file("bus")); }, 20s));
    address_ = "unix:path=" + dir_.file("bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    settings_.tokenPath = dir_.file("home/.xoq/portal-restore-token");
    settings_.callTimeout = 10s;
    settings_.dialogTimeout = 10s;
  }
  void TearDown() override { test_support::stop_process(bus_); }

  std::expected<std::unique_ptr<PortalSession>, OpenError> open() {
    auto bus = Bus::connect();
    if (!bus) {
      return std::unexpected(OpenError{Failure::failed, bus.error()});
    }
    return PortalSession::open(*bus, settings_);
  }

  test_support::TempDir dir_{"xoq-portal-token"};
  pid_t bus_ = -1;
  std::string address_;
  SessionSettings settings_;
};

TEST_F(TokenTest, AGrantIsStoredPrivatelyAndRestoresTheNextProcess) {
  Script script;
  FakePortal portal(address_, script);
  ASSERT_TRUE(portal.ok()) << portal.error();

  auto first = open();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*first)->streams().size(), 1u);
  EXPECT_NE(script.selectDevices.at(0).find("'persist_mode': <uint32 2>"), std::string::npos)
      << script.selectDevices.at(0);
  EXPECT_EQ(script.restoreTokens.at(0), "");
  EXPECT_EQ(readToken(settings_.tokenPath), "grant-1");
  struct stat st {};
  ASSERT_EQ(stat(settings_.tokenPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(test_support::path_exists(settings_.tokenPath + ".new"));
  first->reset();

  // As a restarted xoq-screen: the stored grant goes with the request, and
  // the new one the portal hands back replaces it.
  auto second = open();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(script.restoreTokens.at(1), "grant-1");
  EXPECT_EQ(readToken(settings_.tokenPath), "grant-2");
}

TEST_F(TokenTest, ARefusedGrantIsDroppedAndTheUserAskedAgain) {
  Script script;
  script.refusedToken = "revoked";
  FakePortal portal(address_, script);
  ASSERT_TRUE(portal.ok()) << portal.error();
  ASSERT_TRUE(writeToken(settings_.tokenPath, "revoked"));

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_EQ(script.restoreTokens.size(), 2u);
  EXPECT_EQ(script.restoreTokens[0], "revoked");
  EXPECT_EQ(script.restoreTokens[1], "");
  EXPECT_EQ(readToken(settings_.tokenPath), "grant-1");
}

TEST_F(TokenTest, APortalThatCannotKeepGrantsIsNotAskedTo) {
  Script script;
  script.version = 1; // xdg-desktop-portal 1.16: "Remote desktop sessions cannot persist"
  FakePortal portal(address_, script);
  ASSERT_TRUE(portal.ok()) << portal.error();
  ASSERT_TRUE(writeToken(settings_.tokenPath, "from-a-newer-portal"));

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(script.selectDevices.at(0).find("persist_mode"), std::string::npos)
      << script.selectDevices.at(0);
  EXPECT_EQ(script.restoreTokens.at(0), "");
}

TEST_F(TokenTest, AStoredGrantCountsAsPermissionBeforeAnySession) {
  PortalOptions options;
  options.tokenPath = settings_.tokenPath;
  options.log = [](const std::string &) {};
  auto env = makePortalEnvironment(options);
  ASSERT_TRUE(env) << env.error();
  screen::Permissions &p = (*env)->permissions();
  EXPECT_FALSE(p.screenCapture());
  EXPECT_FALSE(p.input());
  ASSERT_TRUE(writeToken(settings_.tokenPath, "grant-7"));
  EXPECT_TRUE(p.screenCapture());
  EXPECT_TRUE(p.input());
  removeToken(settings_.tokenPath);
  EXPECT_FALSE(p.screenCapture());
}

TEST(RestoreToken, WriteReplacesAndReadsBackOneLine) {
  test_support::TempDir dir("xoq-token");
  std::string path = dir.file("deep/er/token");
  EXPECT_EQ(readToken(path), std::nullopt);
  ASSERT_TRUE(writeToken(path, "abc"));
  ASSERT_TRUE(writeToken(path, "def"));
  EXPECT_EQ(readToken(path), "def");
  EXPECT_EQ(test_support::read_file(path), "def\n");
  test_support::write_file(path, "two\nlines\n");
  EXPECT_EQ(readToken(path), std::nullopt);
  removeToken(path);
  EXPECT_FALSE(test_support::path_exists(path));
}

} // namespace
} // namespace xoq::portal::testing
