#include "wire/records.hpp"

#include "common/json_writer.hpp"
#include "wire/utf8.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cmath>
#include <optional>
#include <utility>

namespace xoq {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---- writing ----

// Writes the members of one record; the first non-finite number is kept as
// the error, since JSON has no form for it.
class RecordWriter {
public:
  RecordWriter &number(std::string_view key, double v) {
    if (!std::isfinite(v) && error_.empty()) {
      error_ = fmt::format("cannot write `{}`: {} is not a finite number", key, v);
    }
    w_.member(key, v);
    return *this;
  }
  RecordWriter &text(std::string_view key, std::string_view v) {
    if (!is_valid_utf8(v) && error_.empty()) {
      error_ = fmt::format("cannot write `{}`: the text is not valid UTF-8", key);
    }
    w_.member(key, v);
    return *this;
  }
  template <typename T> RecordWriter &member(std::string_view key, const T &v) {
    w_.member(key, v);
    return *this;
  }
  JsonWriter &json() { return w_; }

  std::expected<std::string, std::string> finish() {
    if (!error_.empty()) {
      return std::unexpected(std::move(error_));
    }
    return w_.take();
  }

private:
  JsonWriter w_;
  std::string error_;
};

void write_display(RecordWriter &w, const Display &d) {
  w.json().begin_object();
  w.member("id", d.id).text("name", d.name);
  w.number("x", d.x).number("y", d.y).number("width", d.width).number("height", d.height);
  w.number("scale", d.scale);
  w.json().end_object();
}

// ---- reading ----

std::string describe(element v) {
  switch (v.type()) {
  case element_type::INT64:
    return fmt::format("{}", int64_t(v));
  case element_type::UINT64:
    return fmt::format("{}", uint64_t(v));
  case element_type::DOUBLE:
    return "the number " + format_number(double(v));
  case element_type::STRING:
    return "a string";
  case element_type::BOOL:
    return "a boolean";
  case element_type::NULL_VALUE:
    return "null";
  case element_type::ARRAY:
    return "an array";
  case element_type::OBJECT:
    return "an object";
  }
  return "an unknown value";
}

// Reads the known members of one JSON object. The first error sticks: later
// reads return defaults, so a record reads top to bottom and reports the
// first field that is wrong.
class FieldReader {
public:
  FieldReader(std::string path, std::string *error) : path_(std::move(path)), error_(error) {}

  // Keeps the members named in `keys`; others are skipped.
  void collect(element value, std::initializer_list<std::string_view> keys, bool rejectDuplicates) {
    if (failed()) {
      return;
    }
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS) {
      fail(path_.empty() ? fmt::format("expected a JSON object, found {}", describe(value))
                         : fmt::format("invalid type for `{}`: expected an object, found {}", path_,
                                       describe(value)));
      return;
    }
    for (auto field : object) {
      bool known = false;
      for (auto key : keys) {
        known = known || key == field.key;
      }
      if (!known) {
        continue;
      }
      if (auto *seen = find(field.key)) {
        if (rejectDuplicates) {
          fail(fmt::format("duplicate field `{}`", name(field.key)));
          return;
        }
        *seen = field.value;
        continue;
      }
      fields_.emplace_back(field.key, field.value);
    }
  }

  std::uint32_t u32(std::string_view key) {
    return integer<std::uint32_t>(key, "an unsigned 32-bit integer");
  }

  std::int64_t i64(std::string_view key) {
    return integer<std::int64_t>(key, "a signed 64-bit integer");
  }

  double number(std::string_view key) {
    auto v = required(key);
    if (!v) {
      return 0;
    }
    double d = 0;
    if (!v->is_number() || v->get(d) != simdjson::SUCCESS) {
      return typeError(key, "a number", *v), 0;
    }
    return d;
  }

  bool boolean(std::string_view key) {
    auto v = required(key);
    return v ? asBool(key, *v) : false;
  }

  bool optionalBoolean(std::string_view key, bool absent) {
    if (failed()) {
      return absent;
    }
    auto *v = find(key);
    return v ? asBool(key, *v) : absent;
  }

  std::string string(std::string_view key) {
    auto v = required(key);
    if (!v) {
      return {};
    }
    std::string_view s;
    if (v->get(s) != simdjson::SUCCESS) {
      return typeError(key, "a string", *v), std::string();
    }
    return std::string(s);
  }

  std::optional<simdjson::dom::array> array(std::string_view key) {
    auto v = required(key);
    if (!v) {
      return std::nullopt;
    }
    simdjson::dom::array a;
    if (v->get(a) != simdjson::SUCCESS) {
      return typeError(key, "an array", *v), std::nullopt;
    }
    return a;
  }

  std::string name(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }
  bool failed() const { return !error_->empty(); }
  std::string *error() const { return error_; }

private:
  static bool isInteger(element v) {
    return v.type() == element_type::INT64 || v.type() == element_type::UINT64;
  }

  // A JSON integer that fits T; `what` names T in the messages.
  template <typename T> T integer(std::string_view key, const char *what) {
    auto v = required(key);
    if (!v) {
      return 0;
    }
    if (!isInteger(*v)) {
      return typeError(key, what, *v), 0;
    }
    std::int64_t i = 0;
    if (v->get(i) != simdjson::SUCCESS || !std::in_range<T>(i)) {
      return valueError(key, what, *v), 0;
    }
    return static_cast<T>(i);
  }

  bool asBool(std::string_view key, element v) {
    bool b = false;
    if (v.get(b) != simdjson::SUCCESS) {
      return typeError(key, "a boolean", v), false;
    }
    return b;
  }

  element *find(std::string_view key) {
    for (auto &[k, v] : fields_) {
      if (k == key) {
        return &v;
      }
    }
    return nullptr;
  }

  std::optional<element> required(std::string_view key) {
    if (failed()) {
      return std::nullopt;
    }
    if (auto *v = find(key)) {
      return *v;
    }
    fail(path_.empty() ? fmt::format("missing field `{}`", key)
                       : fmt::format("missing field `{}` in `{}`", key, path_));
    return std::nullopt;
  }

  void typeError(std::string_view key, std::string_view what, element v) {
    fail(fmt::format("invalid type for `{}`: expected {}, found {}", name(key), what, describe(v)));
  }
  void valueError(std::string_view key, std::string_view what, element v) {
    fail(
        fmt::format("invalid value for `{}`: expected {}, found {}", name(key), what, describe(v)));
  }
  void fail(std::string message) {
    if (!failed()) {
      *error_ = std::move(message);
    }
  }

  std::string path_;
  std::string *error_;
  std::vector<std::pair<std::string_view, element>> fields_;
};

// Parses one JSON document and hands its root to `read`; the result is the
// record or the first error.
template <typename Record, typename Read>
std::expected<Record, std::string> decode_document(std::string_view json, Read read) {
  simdjson::dom::parser parser;
  element root;
  // An empty view may carry no pointer at all; the parser copies from it.
  const char *text = json.empty() ? "" : json.data();
  if (auto err = parser.parse(text, json.size()).get(root); err != simdjson::SUCCESS) {
    return std::unexpected(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  }
  std::string error;
  Record record = read(root, &error);
  if (!error.empty()) {
    return std::unexpected(std::move(error));
  }
  return record;
}

Display read_display(element value, std::string path, std::string *error) {
  FieldReader r(std::move(path), error);
  r.collect(value, {"id", "name", "x", "y", "width", "height", "scale"}, false);
  Display d;
  d.id = r.u32("id");
  d.name = r.string("name");
  d.x = r.number("x");
  d.y = r.number("y");
  d.width = r.number("width");
  d.height = r.number("height");
  d.scale = r.number("scale");
  return d;
}

Hello read_hello(element root, std::string *error) {
  FieldReader r("", error);
  r.collect(root,
            {"version", "displays", "screenRecording", "accessibility", "hostName", "rawEvents"},
            false);
  Hello h;
  h.version = r.i64("version");
  if (auto displays = r.array("displays")) {
    std::size_t i = 0;
    for (element d : *displays) {
      if (r.failed()) {
        break;
      }
      h.displays.push_back(read_display(d, fmt::format("displays[{}]", i++), error));
    }
  }
  h.screenRecording = r.boolean("screenRecording");
  h.accessibility = r.boolean("accessibility");
  h.hostName = r.string("hostName");
  h.rawEvents = r.optionalBoolean("rawEvents", true);
  return h;
}

StartRequest read_start_request(element root, StartRules rules, std::string *error) {
  const bool testServer = rules == StartRules::testServer;
  FieldReader r("", error);
  r.collect(root, {"display", "scale", "fps", "bitrateKbps", "hevc"}, testServer);
  StartRequest s;
  s.display = r.u32("display");
  s.scale = r.number("scale");
  s.fps = testServer ? r.u32("fps") : r.i64("fps");
  s.bitrateKbps = testServer ? r.u32("bitrateKbps") : r.i64("bitrateKbps");
  s.hevc = r.boolean("hevc");
  return s;
}

AgentStats read_agent_stats(element root, std::string *error) {
  FieldReader r("", error);
  r.collect(root, {"fps", "kbps", "encodeMs", "ackMs", "skipped", "codec", "width", "height"},
            false);
  AgentStats s;
  s.fps = r.number("fps");
  s.kbps = r.number("kbps");
  s.encodeMs = r.number("encodeMs");
  s.ackMs = r.number("ackMs");
  s.skipped = r.i64("skipped");
  s.codec = r.string("codec");
  s.width = r.i64("width");
  s.height = r.i64("height");
  return s;
}

std::string_view as_text(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char *>(payload.data()), payload.size()};
}

} // namespace

std::expected<std::string, std::string> to_json(const Hello &record) {
  RecordWriter w;
  w.json().begin_object().member("version", record.version).key("displays").begin_array();
  for (const Display &d : record.displays) {
    write_display(w, d);
  }
  w.json().end_array();
  w.member("screenRecording", record.screenRecording)
      .member("accessibility", record.accessibility)
      .text("hostName", record.hostName)
      .member("rawEvents", record.rawEvents);
  w.json().end_object();
  return w.finish();
}

std::expected<std::string, std::string> to_json(const StartRequest &record) {
  RecordWriter w;
  w.json().begin_object();
  w.member("display", record.display).number("scale", record.scale);
  w.member("fps", record.fps).member("bitrateKbps", record.bitrateKbps);
  w.member("hevc", record.hevc);
  w.json().end_object();
  return w.finish();
}

std::expected<std::string, std::string> to_json(const AgentStats &record) {
  RecordWriter w;
  w.json().begin_object();
  w.number("fps", record.fps).number("kbps", record.kbps);
  w.number("encodeMs", record.encodeMs).number("ackMs", record.ackMs);
  w.member("skipped", record.skipped).text("codec", record.codec);
  w.member("width", record.width).member("height", record.height);
  w.json().end_object();
  return w.finish();
}

std::expected<Hello, std::string> decode_hello(std::string_view json) {
  return decode_document<Hello>(json, read_hello);
}

std::expected<StartRequest, std::string> decode_start_request(std::string_view json,
                                                              StartRules rules) {
  return decode_document<StartRequest>(json, [rules](element root, std::string *error) {
    return read_start_request(root, rules, error);
  });
}

std::expected<AgentStats, std::string> decode_agent_stats(std::string_view json) {
  return decode_document<AgentStats>(json, read_agent_stats);
}

std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> payload) {
  return decode_hello(as_text(payload));
}
std::expected<StartRequest, std::string> decode_start_request(std::span<const std::uint8_t> payload,
                                                              StartRules rules) {
  return decode_start_request(as_text(payload), rules);
}
std::expected<AgentStats, std::string> decode_agent_stats(std::span<const std::uint8_t> payload) {
  return decode_agent_stats(as_text(payload));
}

} // namespace xoq
