// The access token: its SipHash keying, making and constant-time comparison.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace xoq::agent {

// SipHash-1-3 (the token's hash) and SipHash-2-4 (the published reference,
// which checks the shared rounds), keyed by two little-endian 64-bit halves.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The access token for one run: two SipHash-1-3 values of (index as 64 bits,
// time in ns since 1970 as 128 bits) under `key`, as 32 lowercase hex digits.
std::string make_token(const std::array<std::uint64_t, 2> &key, std::uint64_t now_ns);

// A token keyed from the OS random source and stamped with the wall clock.
std::expected<std::string, std::string> fresh_token();

// Byte-for-byte equality whose running time depends only on the lengths,
// never on where the first differing byte is.
bool tokens_equal(std::span<const std::uint8_t> given, std::string_view token);

} // namespace xoq::agent
