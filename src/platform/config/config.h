// The platform's settings, read from "HOLDRIM_"-prefixed environment variables. Every value is checked and
// every problem collected, so an operator sees all faults of a setup at once: `Load` returns either a
// complete configuration or one error that lists each problem on its own line. No password or key ever
// enters a message; messages name the variable and, for words and numbers, the offending value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace holdrim::config {

// Prefix of every variable this package reads.
inline constexpr std::string_view kEnvPrefix = "HOLDRIM_";

// The deployment environment: "development", "test", "demo" or "production".
using Environment = std::string;
inline const Environment EnvironmentDevelopment = "development";
inline const Environment EnvironmentTest = "test";
inline const Environment EnvironmentDemo = "demo";
inline const Environment EnvironmentProduction = "production";

// True for "production" only.
bool IsProduction(std::string_view environment);

// A duration in the form the configuration takes (an optional sign, numbers with optional fractions, each
// with a unit of ns, us, ms, s, m or h: "90m", "720h", "1h30m"); nullopt for any other text.
std::optional<Duration> ParseDuration(std::string_view text);

struct HTTPConfig {
  std::string ListenAddress;
  Duration ReadHeaderTimeout{};
  Duration ReadTimeout{};
  Duration WriteTimeout{};
  Duration IdleTimeout{};
  Duration ShutdownTimeout{};
  int64_t MaxRequestBodyBytes = 0;
  std::vector<std::string> AllowedOrigins;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  int64_t RequestsPerMinute = 0;
  bool operator==(const HTTPConfig&) const = default;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string Password;
  std::string SSLMode;
  int64_t MaxOpenConnections = 0;
  Duration MaxConnectionIdleTime{};
  Duration ConnectTimeout{};
  bool operator==(const DatabaseConfig&) const = default;

  // The address handed to the PostgreSQL client:
  // postgres://user:password@host:port/name?connect_timeout=<whole seconds>&sslmode=<mode>, with user and
  // password escaped as URL user information, the name as a path and the parameters as query values.
  std::string ConnectionString() const;
  // The same target for log lines and messages, the password always shown as "***" and the timeout left
  // out: postgres://user:***@host:port/name?sslmode=<mode> (nothing escaped).
  std::string RedactedConnectionString() const;
};

struct LoggingConfig {
  std::string Level;   // "debug", "info", "warn" or "error"
  std::string Format;  // "json" or "text"
  bool operator==(const LoggingConfig&) const = default;
};

struct AuthConfig {
  Duration AccessTokenTTL{};
  Duration RefreshTokenTTL{};
  Duration MFAChallengeTTL{};
  int64_t MaxFailedLoginAttempts = 0;
  Duration LockoutDuration{};
  int64_t MaxMFAAttempts = 0;
  bool RequireMFAForPrivilegedUsers = false;
  bool operator==(const AuthConfig&) const = default;
};

// Key ring of the secret store: key version -> 32 key bytes.
using KeyRing = std::map<std::string, std::vector<std::byte>>;

struct EncryptionConfig {
  KeyRing Keys;
  std::string CurrentKeyVersion;  // always a version of Keys
  bool operator==(const EncryptionConfig&) const = default;
};

struct HardeningConfig {
  bool AllowInternalNotificationTargets = false;
  std::vector<std::string> RestoreAllowedRoots;
  bool operator==(const HardeningConfig&) const = default;
};

struct Config {
  config::Environment Environment;
  std::string ServiceName;
  HTTPConfig HTTP;
  DatabaseConfig Database;
  LoggingConfig Logging;
  AuthConfig Auth;
  EncryptionConfig Encryption;
  HardeningConfig Hardening;
  bool operator==(const Config&) const = default;
};

// Looks up one environment variable by its full name; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads and checks every setting through `lookup`. On any problem the error is
// "konfiguration ungültig: " followed by every problem, one per line, in a fixed order; each problem
// stays reachable as a cause.
Result<Config> Load(std::string_view serviceName, const EnvLookup& lookup);

// The same from the process environment, which is only read, never written.
Result<Config> Load(std::string_view serviceName);

// Only the encryption key ring ("HOLDRIM_ENCRYPTION_KEYS", "HOLDRIM_ENCRYPTION_CURRENT_KEY"), read and
// checked exactly as Load does it, for programs that need no other setting; the error has Load's form.
Result<EncryptionConfig> LoadEncryption(const EnvLookup& lookup);

}  // namespace holdrim::config
