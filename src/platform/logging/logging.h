// The structured logger shared by all packages: records with a time, a level, a message and ordered
// attributes, written as one text line of key=value pairs or one JSON object per line. Every attribute
// whose key names a secret has its value replaced by "[REDACTED]" before the record is written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/text.h"

namespace holdrim::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr;
using Group = std::vector<Attr>;

// An attribute value: text, integer, unsigned, floating point, boolean, duration, time, or a group of
// attributes (written as key.member=value in text, a nested object in JSON).
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, TimePoint, Group>;

struct Attr {
  std::string key;
  Value value;
};

// Attribute helpers, so that call sites read A("pfad", path), A("dauer", elapsed), A("grund", err).
inline Attr A(std::string key, std::string v) {
  return {std::move(key), std::move(v)};
}
inline Attr A(std::string key, const char* v) {
  return {std::move(key), std::string(v)};
}
inline Attr A(std::string key, std::string_view v) {
  return {std::move(key), std::string(v)};
}
inline Attr A(std::string key, const Error& e) {
  return {std::move(key), e.Text()};
}
inline Attr A(std::string key, bool v) {
  return {std::move(key), v};
}
inline Attr A(std::string key, int v) {
  return {std::move(key), int64_t{v}};
}
inline Attr A(std::string key, long v) {
  return {std::move(key), int64_t{v}};
}
inline Attr A(std::string key, long long v) {
  return {std::move(key), int64_t{v}};
}
inline Attr A(std::string key, unsigned v) {
  return {std::move(key), uint64_t{v}};
}
inline Attr A(std::string key, unsigned long v) {
  return {std::move(key), uint64_t{v}};
}
inline Attr A(std::string key, unsigned long long v) {
  return {std::move(key), uint64_t{v}};
}
inline Attr A(std::string key, double v) {
  return {std::move(key), v};
}
inline Attr A(std::string key, Duration v) {
  return {std::move(key), v};
}
inline Attr A(std::string key, TimePoint v) {
  return {std::move(key), v};
}
inline Attr AGroup(std::string key, Group members) {
  return {std::move(key), std::move(members)};
}

// True when the key, lower-cased, contains one of the secret markers ("password", "token", "dsn", ...).
bool IsSecretFieldName(std::string_view key);

// Parses a level text: trimmed and lower-cased, "debug", "warn" and "error" select those levels, anything
// else Info.
Level ParseLevel(std::string_view text);

class Logger {
 public:
  // Writes records at `level` and above to `out` (not owned; must outlive the logger and its children).
  // `json` selects one JSON object per line, otherwise one key=value text line per record.
  Logger(Writer& out, Level level, bool json, std::vector<Attr> attrs = {});

  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::Debug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::Info, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::Warn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::Error, msg, std::move(attrs));
  }
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  bool Enabled(Level level) const { return level >= level_; }

  // A child logger that adds the attributes to every record.
  std::shared_ptr<Logger> With(std::vector<Attr> attrs) const;

 private:
  struct Sink {
    Writer* out;
    std::mutex mu;
  };
  Logger(std::shared_ptr<Sink> sink, Level level, bool json, std::vector<Attr> attrs);
  std::shared_ptr<Sink> sink_;
  Level level_;
  bool json_;
  std::vector<Attr> attrs_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The logger of a service: level text as in ParseLevel, format "text" (any case) for text lines, anything
// else JSON; every record carries "service".
LoggerPtr New(Writer& out, std::string_view service, std::string_view level, std::string_view format);
// A child logger that adds "component".
LoggerPtr WithComponent(const LoggerPtr& logger, std::string_view component);
// A logger that drops everything (for tests and callers without a logger).
LoggerPtr Discard();

}  // namespace holdrim::logging
