// JSON output: number and string forms and a compact writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xoq {

// The shortest decimal text that reads back to exactly `v`, in the number
// form of the sample lines: plain notation for exponents -5..15 (integral
// values end in ".0"), scientific ("1e+16", "5e-324") outside. Non-finite
// values give "null".
std::string format_number(double v);
void append_number(std::string &out, double v);

// Appends `s` as a JSON string literal (quotes included). Control characters
// are escaped; other bytes pass through unchanged.
void append_json_string(std::string &out, std::string_view s);

// A compact JSON writer. The caller keeps the structure balanced; the writer
// only places the commas and colons.
class JsonWriter {
public:
  JsonWriter &begin_object();
  JsonWriter &end_object();
  JsonWriter &begin_array();
  JsonWriter &end_array();
  JsonWriter &key(std::string_view k);

  JsonWriter &value(std::string_view s);
  JsonWriter &value(const char *s) { return value(std::string_view(s)); }
  JsonWriter &value(bool b);
  JsonWriter &value(std::int64_t i);
  JsonWriter &value(std::uint64_t u);
  JsonWriter &value(std::int32_t i) { return value(static_cast<std::int64_t>(i)); }
  JsonWriter &value(std::uint32_t u) { return value(static_cast<std::uint64_t>(u)); }
  JsonWriter &value(double d); // number form above; null when not finite
  JsonWriter &null();
  // Already-encoded JSON text, inserted as one value.
  JsonWriter &raw(std::string_view json);

  template <typename T> JsonWriter &member(std::string_view k, const T &v) {
    key(k);
    return value(v);
  }
  template <typename T> JsonWriter &member(std::string_view k, const std::optional<T> &v) {
    key(k);
    return v ? value(*v) : null();
  }

  const std::string &str() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
};

} // namespace xoq
