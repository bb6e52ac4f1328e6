#include "screen/platform/portal/restore_token.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <pwd.h>

namespace xoq::portal {

namespace {

constexpr std::size_t kMaxToken = 4096;

std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home) {
    return home;
  }
  if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) {
    return pw->pw_dir;
  }
  return "/";
}

} // namespace

std::string defaultTokenPath() {
  return join_path(join_path(homeFolder(), ".xoq"), "portal-restore-token");
}

std::optional<std::string> readToken(const std::string &path) {
  auto text = read_file(path, kMaxToken);
  if (!text || text->size() > kMaxToken) {
    return std::nullopt;
  }
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
    text->pop_back();
  }
  if (text->empty() || text->find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return *text;
}

std::expected<void, std::string> writeToken(const std::string &path, const std::string &token) {
  std::string folder = parent_path(path);
  if (!folder.empty()) {
    if (auto made = create_dirs(folder); !made) {
      return std::unexpected(made.error());
    }
  }
  std::string temporary = path + ".new";
  unlink(temporary.c_str());
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return std::unexpected(temporary + ": " + last_os_error());
  }
  std::string line = token + "\n";
  if (int err = write_all(fd.get(), line.data(), line.size()); err != 0 || fsync(fd.get()) != 0) {
    std::string text = temporary + ": " + (err != 0 ? os_error_text(err) : last_os_error());
    unlink(temporary.c_str());
    return std::unexpected(text);
  }
  fd.reset();
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    std::string text = path + ": " + last_os_error();
    unlink(temporary.c_str());
    return std::unexpected(text);
  }
  return {};
}

void removeToken(const std::string &path) {
  unlink(path.c_str());
}

} // namespace xoq::portal
