// Baseline for `run`: a small C++ program that reads the files a tick reads
// (the /proc files, the sensors, the root file system's size, the
// configuration) every ten seconds and does nothing else.
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> sensor_files() {
  std::vector<std::string> files;
  for (const char *folder : {"/sys/class/hwmon", "/sys/class/thermal"}) {
    DIR *dir = ::opendir(folder);
    for (dirent *entry = dir ? ::readdir(dir) : nullptr; entry; entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.starts_with(".")) {
        continue;
      }
      const std::string path = std::string(folder) + "/" + name;
      DIR *inner = ::opendir(path.c_str());
      for (dirent *f = inner ? ::readdir(inner) : nullptr; f; f = ::readdir(inner)) {
        const std::string file = f->d_name;
        if ((file.starts_with("temp") && file.ends_with("_input")) || file == "temp") {
          files.push_back(path + "/" + file);
        }
      }
      if (inner) {
        ::closedir(inner);
      }
    }
    if (dir) {
      ::closedir(dir);
    }
  }
  return files;
}

std::size_t read_whole(const std::string &path, std::string &buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  std::size_t size = 0;
  for (;;) {
    buffer.resize(size + 4096);
    const ssize_t n = ::read(fd, buffer.data() + size, 4096);
    if (n <= 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size;
}

} // namespace

int main() {
  std::vector<std::string> files = {"/proc/stat",      "/proc/meminfo", "/proc/self/mountinfo",
                                    "/proc/diskstats", "/proc/net/dev", "/proc/loadavg",
                                    "/proc/uptime"};
  for (std::string &sensor : sensor_files()) {
    files.push_back(std::move(sensor));
  }
  const char *home = std::getenv("HOME");
  files.push_back(std::string(home ? home : ".") + "/.xoq/agent.json");
  std::string buffer;
  for (;;) {
    std::size_t bytes = 0;
    for (const std::string &file : files) {
      bytes += read_whole(file, buffer);
    }
    struct statvfs vfs {};
    ::statvfs("/", &vfs);
    timespec tick{10, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, &tick) != 0) {
    }
    (void)bytes;
  }
}
