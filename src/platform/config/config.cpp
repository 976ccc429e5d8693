/*
 * Builds the service configuration from environment variables, using defaults where a setting may
 * be left out. Load and LoadEncryption each create a local Loader that reads through a lookup
 * function and collects problems in one shared list; if the list is not empty at the end, they
 * return a single joined error and no configuration. The environment name has to be read first,
 * because the origin check and the default log format depend on it. DatabaseConfig then renders
 * its fields as a connection address, either with the escaped password or with a mask in its
 * place.
 */
#include "platform/config/config.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/base64.h"

namespace holdrim::config {

namespace {

// Appears only in the error text for a malformed origin; it is not a default value.
constexpr std::string_view kOriginExample = "https://app.example.com";

// Overwrites a buffer that held key material before it is released.
void wipe(void* data, size_t size) {
  // A plain memset just before the release could be optimised away as a dead store; explicit_bzero
  // is not. An empty buffer may have a null data pointer, so it is skipped.
  if (size > 0) explicit_bzero(data, size);
}

// A decimal integer: an optional sign, digits and nothing else, within 64 bits.
std::optional<int64_t> parseInt(std::string_view text) {
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned target. That
  // also refuses a second sign, as in "+-5".
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first non-digit without an error, so the end position must be compared
  // as well; otherwise "12x" would read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive one: 9223372036854775808 is accepted
    // only with a minus sign. The subtraction is done unsigned, where wrapping is defined, and the
    // cast then yields the smallest 64-bit value.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The factor of a duration unit in nanoseconds, or nothing for an unknown unit.
std::optional<uint64_t> durationUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  // Unicode has two look-alike letters for micro, U+00B5 (micro sign) and U+03BC (Greek mu). Both
  // are accepted, since keyboards and editors differ in which one they produce.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// 2^63 is the size of the smallest 64-bit value and one more than the largest. Sums may therefore
// reach it, but parseDuration lets it through only with a minus sign.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number in front of a unit: its whole part, and its fraction as digits over `scale`.
struct durationNumber {
  uint64_t whole = 0;
  uint64_t fraction = 0;
  // Ten to the power of the fraction digits taken in: "1.25" gives whole 1, fraction 25 and scale
  // 100.
  double scale = 1;
};

// Reads the number at the start of `s` and removes it; nothing when there is no digit or the whole part
// overflows. Fraction digits beyond what 64 bits hold are read and ignored.
std::optional<durationNumber> readDurationNumber(std::string_view& s) {
  durationNumber n;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying, so that the product plus one digit still fits the unsigned 64
    // bits; the exact limit is tested afterwards.
    if (n.whole > kDurationLimit / 10) return std::nullopt;
    n.whole = n.whole * 10 + static_cast<uint64_t>(s[i] - '0');
    if (n.whole > kDurationLimit) return std::nullopt;
  }
  const bool hasWhole = i > 0;
  s.remove_prefix(i);
  bool hasFraction = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    bool overflow = false;
    size_t j = 0;
    for (; j < s.size() && isDigit(s[j]); ++j) {
      // Surplus digits are still consumed, or they would be left in front of the unit and spoil
      // its name. They change neither fraction nor scale, so the quotient of the two stays right
      // and only loses precision.
      if (overflow) continue;
      if (n.fraction > (kDurationLimit - 1) / 10) {
        overflow = true;
        continue;
      }
      const uint64_t next = n.fraction * 10 + static_cast<uint64_t>(s[j] - '0');
      if (next > kDurationLimit) {
        overflow = true;
        continue;
      }
      n.fraction = next;
      n.scale *= 10;
    }
    hasFraction = j > 0;
    s.remove_prefix(j);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, a lone "." does not.
  if (!hasWhole && !hasFraction) return std::nullopt;
  return n;
}

// A duration text: an optional sign, then one or more decimal numbers with an optional fraction, each
// followed by a unit (ns, us, µs, ms, s, m, h); a bare "0" is zero. Values beyond 64-bit nanoseconds fail.
std::optional<Duration> parseDuration(std::string_view s) {
  // Adds up the number and unit pairs in nanoseconds. "1h30m" gives 3,600,000,000,000 plus
  // 1,800,000,000,000, and "1.5h" reaches the same 5,400,000,000,000 through its fraction: 5 *
  // (3,600,000,000,000 / 10). Units may repeat and come in any order.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The loop below demands a unit after each number, so a bare zero has to be caught here. The
  // sign is already gone, so "-0" passes too.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    const auto number = readDurationNumber(s);
    if (!number) return std::nullopt;
    // The unit runs up to the next digit or point, which is how "1h30m" splits without a
    // separator. A blank becomes part of the unit, so "1 h" fails as an unknown unit.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return std::nullopt;
    const auto unit = durationUnit(s.substr(0, u));
    if (!unit) return std::nullopt;
    s.remove_prefix(u);
    uint64_t whole = number->whole;
    // The division tests the product before it is formed; multiplying first could wrap round to a
    // small value that looks valid.
    if (whole > kDurationLimit / *unit) return std::nullopt;
    whole *= *unit;
    if (number->fraction > 0) {
      // The cast cuts off parts of a nanosecond: "1.5ns" becomes 1.
      whole += static_cast<uint64_t>(static_cast<double>(number->fraction) *
                                     (static_cast<double>(*unit) / number->scale));
      if (whole > kDurationLimit) return std::nullopt;
    }
    total += whole;
    if (total > kDurationLimit) return std::nullopt;
  }
  // Negated while still unsigned, so that a total of exactly 2^63 becomes the smallest 64-bit
  // value without signed overflow.
  if (negative) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kDurationLimit - 1) return std::nullopt;
  return Duration{static_cast<int64_t>(total)};
}

// The readers and loaders. Each problem is appended to `errors` in the order the checks run.
class Loader {
 public:
  // Keeps only a reference to the lookup function, which must outlive the loader.
  explicit Loader(const EnvLookup& lookup) : lookup_(lookup) {}

  std::vector<Error> errors;

  // Takes the full variable name, prefix included, and does not trim. An unset variable and an
  // empty one look the same to the callers.
  std::string raw(std::string_view fullName) const { return lookup_(std::string(fullName)).value_or(""); }

  // Takes the name without the prefix. A value made up only of blanks counts as unset and gives
  // the default.
  std::string lookupString(std::string_view key, std::string_view def) const {
    std::string value(TrimSpace(raw(fmt::format("{}{}", kEnvPrefix, key))));
    return value.empty() ? std::string(def) : value;
  }

  // Returns nullopt (after recording the problem) when the value is unusable.
  std::optional<int64_t> lookupInt(std::string_view key, int64_t def) {
    // The empty default tells "not set" apart from a real value. The caller's default is returned
    // without passing through the checks below; a value that is set must be at least 1.
    const std::string text = lookupString(key, "");
    if (text.empty()) return def;
    const auto value = parseInt(text);
    if (!value) return fail(fmt::format("{}{}: {} ist keine ganze Zahl", kEnvPrefix, key, Quote(text)));
    if (*value <= 0) return fail(fmt::format("{}{}: {} muss größer als 0 sein", kEnvPrefix, key, *value));
    return value;
  }

  // Works like lookupInt, with the same rule that a set value must be greater than zero: "0" and
  // "-5s" parse but are refused here.
  std::optional<Duration> lookupDuration(std::string_view key, Duration def) {
    const std::string text = lookupString(key, "");
    if (text.empty()) return def;
    const auto value = parseDuration(text);
    if (!value) {
      return fail(
          fmt::format("{}{}: {} ist keine gültige Zeitdauer (z. B. 30s, 5m)", kEnvPrefix, key, Quote(text)));
    }
    if (value->count() <= 0) {
      return fail(fmt::format("{}{}: {} muss größer als 0 sein", kEnvPrefix, key, FormatDuration(*value)));
    }
    return value;
  }

  // An unrecognised word gives the default and records no problem, unlike the number and duration
  // readers. The method is const for that reason, and loadHardeningConfig relies on it.
  bool lookupBool(std::string_view key, bool def) const {
    const std::string word = ToLowerASCII(lookupString(key, ""));
    if (word == "1" || word == "ja" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "nein" || word == "no" || word == "false") return false;
    return def;
  }

  std::vector<std::string> lookupStringSlice(std::string_view key) const {
    std::vector<std::string> out;
    const std::string text = lookupString(key, "");
    size_t start = 0;
    // The comparison includes the end of the text so that the piece after the last comma is
    // visited too. Blank pieces are dropped: "a, ,b," gives "a" and "b", and an empty text gives
    // an empty list.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view piece = TrimSpace(std::string_view(text).substr(start, end - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = end + 1;
    }
    return out;
  }

  // The environment, or nullopt when its value is not one of the four.
  std::optional<Environment> loadEnvironment() {
    // The comparison ignores case and the lower-case form is returned, which IsProduction depends
    // on. The error quotes the value as it was typed.
    const std::string value = lookupString("ENV", EnvironmentDevelopment);
    const std::string lower = ToLowerASCII(value);
    if (lower == EnvironmentDevelopment || lower == EnvironmentTest || lower == EnvironmentDemo ||
        lower == EnvironmentProduction) {
      return lower;
    }
    return fail(fmt::format("{}ENV: unbekannte Umgebung {} (erlaubt: development, test, demo, production)",
                            kEnvPrefix, Quote(value)));
  }

  DatabaseConfig loadDatabaseConfig() {
    DatabaseConfig db;
    // The zero after a failed lookup is only a filler: the problem is already in the list, so Load
    // discards the whole configuration. The same holds for the other value_or calls in these
    // loaders.
    db.Port = lookupInt("DB_PORT", 5432).value_or(0);
    db.MaxOpenConnections = lookupInt("DB_MAX_OPEN_CONNECTIONS", 20).value_or(0);
    db.ConnectTimeout = lookupDuration("DB_CONNECT_TIMEOUT", std::chrono::seconds(10)).value_or(Duration{});
    db.MaxConnectionIdleTime =
        lookupDuration("DB_MAX_CONNECTION_IDLE_TIME", std::chrono::minutes(5)).value_or(Duration{});
    // The password is taken exactly as set: blanks may be part of it.
    db.Password = raw(fmt::format("{}DB_PASSWORD", kEnvPrefix));
    // Only an empty password is refused; one made of blanks counts as set, unlike the user and the
    // database name, which are trimmed.
    if (db.Password.empty()) {
      fail(fmt::format("{}DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert", kEnvPrefix));
    }
    db.User = lookupString("DB_USER", "");
    if (db.User.empty()) fail(fmt::format("{}DB_USER: erforderlich", kEnvPrefix));
    db.Name = lookupString("DB_NAME", "");
    if (db.Name.empty()) fail(fmt::format("{}DB_NAME: erforderlich", kEnvPrefix));
    db.SSLMode = lookupString("DB_SSLMODE", "prefer");
    validateSSLMode(db.SSLMode);
    db.Host = lookupString("DB_HOST", "127.0.0.1");
    return db;
  }

  // The words are the sslmode values of libpq. They are compared exactly, so "Require" is refused.
  void validateSSLMode(const std::string& mode) {
    for (std::string_view allowed : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
      if (mode == allowed) return;
    }
    fail(fmt::format("{}DB_SSLMODE: unbekannter Wert {}", kEnvPrefix, Quote(mode)));
  }

  // Needs the environment for the origin check. When that was unusable it arrives empty and counts
  // as not production, so the HTTPS rule adds no second problem.
  HTTPConfig loadHTTPConfig(const Environment& environment) {
    using std::chrono::seconds;
    HTTPConfig http;
    http.ReadHeaderTimeout = lookupDuration("HTTP_READ_HEADER_TIMEOUT", seconds(10)).value_or(Duration{});
    http.ReadTimeout = lookupDuration("HTTP_READ_TIMEOUT", seconds(30)).value_or(Duration{});
    http.WriteTimeout = lookupDuration("HTTP_WRITE_TIMEOUT", seconds(60)).value_or(Duration{});
    http.IdleTimeout = lookupDuration("HTTP_IDLE_TIMEOUT", seconds(120)).value_or(Duration{});
    http.ShutdownTimeout = lookupDuration("HTTP_SHUTDOWN_TIMEOUT", seconds(20)).value_or(Duration{});
    http.MaxRequestBodyBytes = lookupInt("HTTP_MAX_REQUEST_BODY_BYTES", 1'048'576).value_or(0);
    http.AllowedOrigins = lookupStringSlice("HTTP_ALLOWED_ORIGINS");
    validateAllowedOrigins(http.AllowedOrigins, environment);
    http.RequestsPerMinute = lookupInt("HTTP_REQUESTS_PER_MINUTE", 600).value_or(0);
    http.TLSCertFile = lookupString("HTTP_TLS_CERT_FILE", "");
    http.TLSKeyFile = lookupString("HTTP_TLS_KEY_FILE", "");
    // True when exactly one of the two is set. Both empty is accepted.
    if (http.TLSCertFile.empty() != http.TLSKeyFile.empty()) {
      fail("HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden");
    }
    http.ListenAddress = lookupString("HTTP_LISTEN_ADDRESS", "127.0.0.1:8080");
    return http;
  }

  // Defined further down, after originScheme, which it needs.
  void validateAllowedOrigins(const std::vector<std::string>& origins, const Environment& environment);

  LoggingConfig loadLoggingConfig(const Environment& environment) {
    LoggingConfig logging;
    logging.Level = ToLowerASCII(lookupString("LOG_LEVEL", "info"));
    if (logging.Level != "debug" && logging.Level != "info" && logging.Level != "warn" &&
        logging.Level != "error") {
      fail(fmt::format("{}LOG_LEVEL: unbekannter Wert {} (erlaubt: debug, info, warn, error)", kEnvPrefix,
                       Quote(logging.Level)));
    }
    // The default is readable text in development and JSON elsewhere; a value that is set wins in
    // either case.
    logging.Format =
        ToLowerASCII(lookupString("LOG_FORMAT", environment == EnvironmentDevelopment ? "text" : "json"));
    if (logging.Format != "json" && logging.Format != "text") {
      fail(fmt::format("{}LOG_FORMAT: unbekannter Wert {} (erlaubt: json, text)", kEnvPrefix,
                       Quote(logging.Format)));
    }
    return logging;
  }

  AuthConfig loadAuthConfig() {
    using std::chrono::hours;
    using std::chrono::minutes;
    AuthConfig auth;
    // Both lifetimes stay optional until they have been compared. With the zero filler, an
    // unreadable refresh lifetime would also be reported as shorter than the access lifetime.
    const auto access = lookupDuration("AUTH_ACCESS_TOKEN_TTL", minutes(15));
    const auto refresh = lookupDuration("AUTH_REFRESH_TOKEN_TTL", hours(12));
    auth.AccessTokenTTL = access.value_or(Duration{});
    auth.RefreshTokenTTL = refresh.value_or(Duration{});
    auth.MFAChallengeTTL = lookupDuration("AUTH_MFA_CHALLENGE_TTL", minutes(5)).value_or(Duration{});
    auth.MaxFailedLoginAttempts = lookupInt("AUTH_MAX_FAILED_LOGIN_ATTEMPTS", 5).value_or(0);
    auth.LockoutDuration = lookupDuration("AUTH_LOCKOUT_DURATION", minutes(15)).value_or(Duration{});
    auth.MaxMFAAttempts = lookupInt("AUTH_MAX_MFA_ATTEMPTS", 5).value_or(0);
    // Equal lifetimes pass. The defaults take part: an access lifetime of 24h with the refresh
    // lifetime unset is refused, because 24h exceeds the default of 12h.
    if (access && refresh && *refresh < *access) {
      fail(
          fmt::format("{}AUTH_ACCESS_TOKEN_TTL ({}) darf nicht länger sein als {}AUTH_REFRESH_TOKEN_TTL ({})",
                      kEnvPrefix, FormatDuration(*access), kEnvPrefix, FormatDuration(*refresh)));
    }
    auth.RequireMFAForPrivilegedUsers = lookupBool("AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", true);
    return auth;
  }

  EncryptionConfig loadEncryptionConfig() {
    EncryptionConfig enc;
    // Read through raw into a local, writable copy, so that this copy of the key text can be
    // overwritten after parsing.
    std::string text = raw(fmt::format("{}ENCRYPTION_KEYS", kEnvPrefix));
    if (TrimSpace(text).empty()) {
      fail(
          fmt::format("{}ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen Schlüssel "
                      "erzeugt 'make "
                      "generate-key'",
                      kEnvPrefix));
      return enc;
    }
    auto ring = parseEncryptionKeySet(text);
    // Comes before the result is checked, so the text is overwritten after a failed parse as well.
    // The ring does not point into it: it holds decoded bytes and its own version strings.
    wipe(text.data(), text.size());
    if (!ring) return enc;
    std::string current = lookupString("ENCRYPTION_CURRENT_KEY", "");
    if (current.empty()) {
      // With a single key the choice is clear and its version is used. With several, the current
      // one must be named, since the order of the ring says nothing about which is newest.
      if (ring->size() != 1) {
        fail(fmt::format("{}ENCRYPTION_CURRENT_KEY: erforderlich, sobald mehrere Schlüssel hinterlegt sind",
                         kEnvPrefix));
        return enc;
      }
      current = ring->begin()->first;
    }
    if (!ring->contains(current)) {
      fail(fmt::format("{}ENCRYPTION_CURRENT_KEY: die Version {} kommt in {}ENCRYPTION_KEYS nicht vor",
                       kEnvPrefix, Quote(current), kEnvPrefix));
      return enc;
    }
    // Filled only after all checks have passed, so a failed load returns no keys.
    enc.Keys = std::move(*ring);
    enc.CurrentKeyVersion = std::move(current);
    return enc;
  }

  // "version:base64key" entries separated by commas; the first bad entry ends parsing with its problem.
  std::optional<KeyRing> parseEncryptionKeySet(std::string_view text) {
    KeyRing ring;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = text.substr(start, end - start);
      // Moved on before the checks, because the skip of a blank piece jumps straight back to the
      // loop condition and would otherwise never end.
      start = end + 1;
      if (TrimSpace(piece).empty()) continue;
      const size_t colon = piece.find(':');
      // A missing colon and an empty version both end up as an empty string and share one error.
      // Past that check a colon is certain to exist, so the substr for the key starts right behind
      // it.
      const std::string version(colon == std::string_view::npos ? "" : TrimSpace(piece.substr(0, colon)));
      if (version.empty()) {
        fail(fmt::format("{}ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben",
                         kEnvPrefix));
        return std::nullopt;
      }
      auto key = Base64Decode(TrimSpace(piece.substr(colon + 1)));
      if (!key) {
        fail(fmt::format("{}ENCRYPTION_KEYS: der Schlüssel der Version {} ist kein gültiges base64",
                         kEnvPrefix, Quote(version)));
        return std::nullopt;
      }
      // Valid base64 of another length is refused, for example a 16-byte key. The bytes are
      // overwritten first, and the error names only the version and the length.
      if (key->size() != 32) {
        fail(fmt::format("{}ENCRYPTION_KEYS: der Schlüssel der Version {} hat {} Byte, erforderlich sind {}",
                         kEnvPrefix, Quote(version), key->size(), 32));
        wipe(key->data(), key->size());
        return std::nullopt;
      }
      // When a version appears twice, the later entry wins. The earlier key is overwritten before
      // the assignment replaces it.
      if (auto old = ring.find(version); old != ring.end()) wipe(old->second.data(), old->second.size());
      ring[version] = std::move(*key);
    }
    // Reached by a text of commas only, such as ",,", which is not blank and so passes the
    // caller's first check.
    if (ring.empty()) {
      fail(fmt::format("{}ENCRYPTION_KEYS: es wurde kein gültiger Schlüssel gefunden", kEnvPrefix));
      return std::nullopt;
    }
    return ring;
  }

  HardeningConfig loadHardeningConfig() const {
    HardeningConfig h;
    h.AllowInternalNotificationTargets = lookupBool("ALLOW_INTERNAL_NOTIFICATION_TARGETS", false);
    h.RestoreAllowedRoots = lookupStringSlice("RESTORE_ALLOWED_ROOTS");
    return h;
  }

 private:
  // Returns nullopt so that a reader can record a problem and leave in one statement; callers with
  // nothing to return ignore the result.
  std::nullopt_t fail(std::string text) {
    errors.emplace_back(std::move(text));
    return std::nullopt;
  }

  const EnvLookup& lookup_;
};

bool isASCIILetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isASCIIDigit(char c) {
  return c >= '0' && c <= '9';
}

// The lower-cased scheme of an absolute address with a scheme and a non-empty host part ("//host[:port]"),
// or nullopt when the text is not such an address. The checks follow the URL grammar: control characters
// are refused anywhere, the scheme is a letter followed by letters, digits, "+", "-" or ".", a port holds
// digits only, and the host holds no characters that a host name cannot carry.
std::optional<std::string> originScheme(std::string_view origin) {
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isASCIILetter(origin[0])) return std::nullopt;
  for (char c : origin.substr(0, colon)) {
    if (!(isASCIILetter(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    // An IPv6 address contains colons itself, so the port is looked for only behind the bracket:
    // "[::1]:8080" gives the host "[::1]" and the port ":8080".
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else if (const size_t last = authority.rfind(':'); last != std::string_view::npos) {
    host = authority.substr(0, last);
    port = authority.substr(last);
  }
  // The port still carries its colon, which is skipped here. A colon with nothing behind it
  // passes.
  for (char c : port.empty() ? port : port.substr(1)) {
    if (!isASCIIDigit(c)) return std::nullopt;
  }
  static constexpr std::string_view kHostPunctuation = "-._~!$&'()*+,;=:[]<>\"";
  for (char c : host) {
    // Bytes from 0x80 up are let through, so host names written in UTF-8 are accepted.
    const bool ok = isASCIILetter(c) || isASCIIDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
                    kHostPunctuation.find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  return ToLowerASCII(origin.substr(0, colon));
}

void Loader::validateAllowedOrigins(const std::vector<std::string>& origins, const Environment& environment) {
  for (const std::string& origin : origins) {
    // The wildcard has no scheme and would fail below anyway; testing it first gives it an error
    // that states the real reason. Each failed check returns, so a list adds at most one problem.
    if (origin == "*") {
      fail(fmt::format(
          "{}HTTP_ALLOWED_ORIGINS: {} ist nicht zulässig, Herkünfte müssen explizit benannt werden",
          kEnvPrefix, Quote(origin)));
      return;
    }
    const auto scheme = originScheme(origin);
    if (!scheme) {
      fail(fmt::format("{}HTTP_ALLOWED_ORIGINS: {} ist keine gültige Herkunft (erwartet z. B. {})",
                       kEnvPrefix, Quote(origin), kOriginExample));
      return;
    }
    if (IsProduction(environment) && *scheme != "https") {
      fail(fmt::format(
          "{}HTTP_ALLOWED_ORIGINS: {} verwendet kein HTTPS und ist in der Produktion nicht zulässig",
          kEnvPrefix, Quote(origin)));
      return;
    }
  }
}

// Percent-encoding as URLs use it: bytes for which `keep` is false become "%XX" (upper-case hex).
template <class Keep>
std::string escape(std::string_view s, Keep keep, bool spaceAsPlus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, the shift would produce an index outside the
  // hex table. A "ü" in UTF-8 becomes "%C3%BC".
  for (unsigned char c : s) {
    if (isASCIILetter(static_cast<char>(c)) || isASCIIDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
        c == '.' || c == '~' || keep(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// "@", ":" and "/" are not in the kept set, so they are encoded and cannot end the user or
// password part early: "a@b" becomes "a%40b".
std::string escapeUserInfo(std::string_view s) {
  return escape(s, [](char c) { return std::string_view("$&+,;=").find(c) != std::string_view::npos; });
}
// Receives host and port as one text, so ":" must stay as it is, and so must the brackets of an
// IPv6 address.
std::string escapeHost(std::string_view s) {
  return escape(
      s, [](char c) { return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos; });
}
// "?" and "#" are encoded, so a database name cannot begin the query part.
std::string escapePath(std::string_view s) {
  return escape(s, [](char c) { return std::string_view("$&+,/:;=@").find(c) != std::string_view::npos; });
}
std::string escapeQueryValue(std::string_view s) {
  return escape(
      s, [](char) { return false; }, true);
}

}  // namespace

// An exact, case-sensitive comparison; it expects the lower-case form that loadEnvironment
// returns.
bool IsProduction(std::string_view environment) {
  return environment == EnvironmentProduction;
}

// The result contains the real password, only percent-encoded. For logs and messages use
// RedactedConnectionString.
std::string DatabaseConfig::ConnectionString() const {
  // Whole seconds, fractions cut off; but never 0, which libpq reads as "wait for ever": a limit under one
  // second becomes one second.
  const auto seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(ConnectTimeout).count());
  return fmt::format("postgres://{}:{}@{}/{}?connect_timeout={}&sslmode={}", escapeUserInfo(User),
                     escapeUserInfo(Password), escapeHost(fmt::format("{}:{}", Host, Port)), escapePath(Name),
                     escapeQueryValue(std::to_string(seconds)), escapeQueryValue(SSLMode));
}

// Meant for display: the parts are not escaped and the timeout is left out, so it is not fit for
// connecting. The fixed mask does not reveal the password's length.
std::string DatabaseConfig::RedactedConnectionString() const {
  return fmt::format("postgres://{}:***@{}:{}/{}?sslmode={}", User, Host, Port, Name, SSLMode);
}

Result<Config> Load(std::string_view serviceName, const EnvLookup& lookup) {
  Loader loader(lookup);
  Config cfg;
  // Every loader runs, also after an earlier one failed, so that all problems are reported together.
  const auto environment = loader.loadEnvironment();
  cfg.Environment = environment.value_or("");
  cfg.Database = loader.loadDatabaseConfig();
  cfg.HTTP = loader.loadHTTPConfig(cfg.Environment);
  cfg.Logging = loader.loadLoggingConfig(cfg.Environment);
  cfg.Auth = loader.loadAuthConfig();
  cfg.Encryption = loader.loadEncryptionConfig();
  if (!loader.errors.empty()) {
    return Fail(Wrap(Join(std::move(loader.errors)), "konfiguration ungültig: %w"));
  }
  // Runs after the error check because this loader cannot record a problem.
  cfg.Hardening = loader.loadHardeningConfig();
  cfg.ServiceName = std::string(serviceName);
  return cfg;
}

// For callers that need only the keys: the other settings are not read, so a missing database
// password does not make it fail.
Result<EncryptionConfig> LoadEncryption(const EnvLookup& lookup) {
  Loader loader(lookup);
  EncryptionConfig encryption = loader.loadEncryptionConfig();
  if (!loader.errors.empty()) {
    return Fail(Wrap(Join(std::move(loader.errors)), "konfiguration ungültig: %w"));
  }
  return encryption;
}

Result<Config> Load(std::string_view serviceName) {
  return Load(serviceName, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Unset is reported as nullopt, and a set value is copied at once, because a later change to
    // the environment may invalidate the pointer from getenv.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// Opens the internal parser to other code. Zero and negative durations are valid here; only
// lookupDuration refuses them.
std::optional<Duration> ParseDuration(std::string_view text) {
  return parseDuration(text);
}

}  // namespace holdrim::config
