#include "export/export.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "export/openmetrics.hpp"
#include "export/options.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace xoq::exporter {

namespace {

class FdSink final : public TextSink {
public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(std::string_view text) override {
    error_ = write_all(fd_, text.data(), text.size());
    return error_ == 0;
  }
  int error() const { return error_; }

private:
  int fd_;
  int error_ = 0;
};

void print_line(int fd, const std::string &text) {
  std::string line = text + "\n";
  (void)write_all(fd, line.data(), line.size());
}

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') {
    return "localhost";
  }
  return u.nodename;
}

// Store::open would create a missing folder and reads an unreadable file as
// empty; here both are errors, and a tier file that is simply missing is an
// empty tier.
std::expected<void, std::string> check_readable(const std::string &folder,
                                                const std::vector<Tier> &tiers) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return std::unexpected("cannot read " + folder + ": " + last_os_error());
  }
  for (Tier tier : tiers) {
    std::string path = join_path(folder, std::string(tier_name(tier)) + ".jsonl");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      continue;
    }
    if (!fd) {
      return std::unexpected("cannot read " + path + ": " + last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected("cannot read " + path + ": " + last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected("cannot read " + path + ": not a regular file");
    }
  }
  return {};
}

} // namespace

std::string metrics_folder() {
  const char *home = std::getenv("HOME");
  return join_path(join_path(home ? std::string(home) : std::string("."), ".xoq"), "metrics");
}

int export_command(const std::vector<std::string_view> &args, int out_fd, int err_fd) {
  auto options = parse_options(args);
  if (!options) {
    print_line(err_fd, std::string(kUsage));
    return 2;
  }
  const std::string folder = metrics_folder();
  if (auto r = check_readable(folder, options->tiers); !r) {
    print_line(err_fd, "xoq-export: " + r.error());
    return 1;
  }
  std::vector<Store> stores;
  std::vector<TierSamples> selected;
  stores.reserve(options->tiers.size());
  for (Tier tier : options->tiers) {
    auto store = Store::open(folder, {tier});
    if (!store) {
      print_line(err_fd, "xoq-export: cannot read " + folder + ": " + store.error());
      return 1;
    }
    stores.push_back(std::move(*store));
    selected.push_back({tier, stores.back().since(tier, options->since)});
  }
  FdSink sink(out_fd);
  std::string instance = options->instance.value_or(host_name());
  if (write_openmetrics(sink, selected, instance)) {
    return 0;
  }
  // The reader went away (| head): nothing more to say.
  if (sink.error() == EPIPE) {
    return 0;
  }
  print_line(err_fd, "xoq-export: cannot write: " + os_error_text(sink.error()));
  return 1;
}

} // namespace xoq::exporter
