#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

namespace xoq {

void append_number(std::string &out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char *p = sci;
  const char *end = res.ptr;
  bool negative = *p == '-';
  if (negative) {
    ++p;
  }

  char digits[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') {
      digits[n++] = *p;
    }
  }
  while (n > 1 && digits[n - 1] == '0') {
    --n;
  }
  ++p; // 'e'
  bool exp_negative = *p == '-';
  int exponent = 0;
  for (++p; p < end; ++p) {
    exponent = exponent * 10 + (*p - '0');
  }
  if (exp_negative) {
    exponent = -exponent;
  }

  char buf[48];
  char *o = buf;
  if (negative) {
    *o++ = '-';
  }
  auto put = [&o](const char *from, int count) {
    for (int i = 0; i < count; ++i) {
      *o++ = from[i];
    }
  };
  if (exponent >= -5 && exponent <= 15) {
    if (n - 1 <= exponent) {
      put(digits, n);
      for (int i = 0; i < exponent - (n - 1); ++i) {
        *o++ = '0';
      }
      *o++ = '.';
      *o++ = '0';
    } else if (exponent >= 0) {
      put(digits, exponent + 1);
      *o++ = '.';
      put(digits + exponent + 1, n - exponent - 1);
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) {
        *o++ = '0';
      }
      put(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    auto r = std::to_chars(o, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    o = r.ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string format_number(double v) {
  std::string out;
  append_number(out, v);
  return out;
}

void append_json_string(std::string &out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
}

void JsonWriter::before_value() {
  if (need_comma_) {
    out_ += ',';
  }
  need_comma_ = true;
}

JsonWriter &JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter &JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter &JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter &JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter &JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter &JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter &JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter &JsonWriter::value(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
  return *this;
}

JsonWriter &JsonWriter::value(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
  return *this;
}

JsonWriter &JsonWriter::value(double d) {
  before_value();
  append_number(out_, d);
  return *this;
}

JsonWriter &JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter &JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

} // namespace xoq
