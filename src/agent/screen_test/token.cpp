#include "agent/screen_test/token.hpp"

#include "common/error.hpp"

#include <bit>
#include <cerrno>
#include <chrono>
#include <sys/random.h>

#include <fmt/core.h>

namespace xoq::agent {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t *p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

void append_le64(std::uint8_t *out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) {
      s.round();
    }
    s.v0 ^= m;
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    compress(load_le64(data.data() + i, 8));
  }
  std::uint64_t last = load_le64(data.data() + whole, data.size() - whole);
  last |= static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return siphash<1, 3>(k0, k1, data);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return siphash<2, 4>(k0, k1, data);
}

std::string make_token(const std::array<std::uint64_t, 2> &key, std::uint64_t now_ns) {
  std::uint64_t halves[2];
  for (std::uint64_t index = 0; index < 2; ++index) {
    std::array<std::uint8_t, 24> message{};
    // The time is a 128-bit value whose upper half stays zero until 2554.
    append_le64(message.data(), index);
    append_le64(message.data() + 8, now_ns);
    halves[index] = siphash13(key[0], key[1], message);
  }
  return fmt::format("{:016x}{:016x}", halves[0], halves[1]);
}

std::expected<std::string, std::string> fresh_token() {
  std::array<std::uint8_t, 16> seed{};
  std::size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  const std::array<std::uint64_t, 2> key{load_le64(seed.data(), 8), load_le64(seed.data() + 8, 8)};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return make_token(key, static_cast<std::uint64_t>(ns < 0 ? 0 : ns));
}

bool tokens_equal(std::span<const std::uint8_t> given, std::string_view token) {
  if (given.size() != token.size()) {
    return false;
  }
  // Accumulate every difference so the loop always runs to the end.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = diff | static_cast<std::uint8_t>(given[i] ^ static_cast<std::uint8_t>(token[i]));
  }
  return diff == 0;
}

} // namespace xoq::agent
