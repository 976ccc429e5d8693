#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace holdrim::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
constexpr const char* kKeyB = "//////////////////////////////////////////8=";  // 32 times 0xff
constexpr const char* kKeys16 = "AAECAwQFBgcICQoLDA0ODw==";                    // bytes 0..15

std::vector<std::byte> keyA() {
  std::vector<std::byte> k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::byte>(i));
  return k;
}
std::vector<std::byte> keyB() {
  return std::vector<std::byte>(32, std::byte{0xff});
}

Result<Config> loadFrom(const Env& env) {
  return Load("holdrim-test", [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The least a setup must give, with everything else left at its default.
Env required() {
  return {{"HOLDRIM_DB_PASSWORD", "pw"},
          {"HOLDRIM_DB_USER", "holdrim"},
          {"HOLDRIM_DB_NAME", "platform"},
          {"HOLDRIM_ENCRYPTION_KEYS", std::string("v1:") + kKeyA}};
}

Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// The configuration that `required()` loads to: every default spelled out.
Config defaults() {
  Config c;
  c.Environment = "development";
  c.ServiceName = "holdrim-test";
  c.HTTP = HTTPConfig{.ListenAddress = "127.0.0.1:8080",
                      .ReadHeaderTimeout = 10s,
                      .ReadTimeout = 30s,
                      .WriteTimeout = 60s,
                      .IdleTimeout = 120s,
                      .ShutdownTimeout = 20s,
                      .MaxRequestBodyBytes = 1048576,
                      .AllowedOrigins = {},
                      .TLSCertFile = "",
                      .TLSKeyFile = "",
                      .RequestsPerMinute = 600};
  c.Database = DatabaseConfig{.Host = "127.0.0.1",
                              .Port = 5432,
                              .Name = "platform",
                              .User = "holdrim",
                              .Password = "pw",
                              .SSLMode = "prefer",
                              .MaxOpenConnections = 20,
                              .MaxConnectionIdleTime = 5min,
                              .ConnectTimeout = 10s};
  c.Logging = LoggingConfig{.Level = "info", .Format = "text"};
  c.Auth = AuthConfig{.AccessTokenTTL = 15min,
                      .RefreshTokenTTL = 12h,
                      .MFAChallengeTTL = 5min,
                      .MaxFailedLoginAttempts = 5,
                      .LockoutDuration = 15min,
                      .MaxMFAAttempts = 5,
                      .RequireMFAForPrivilegedUsers = true};
  c.Encryption = EncryptionConfig{.Keys = {{"v1", keyA()}}, .CurrentKeyVersion = "v1"};
  c.Hardening = HardeningConfig{.AllowInternalNotificationTargets = false, .RestoreAllowedRoots = {}};
  return c;
}

struct Case {
  std::string name;
  Env env;
  std::function<void(Config&)> want;  // applied to defaults(); unset when an error is expected
  std::string wantError;              // the whole text after "konfiguration ungültig: "
};

TEST(LoadTest, Table) {
  const std::string keysRequired =
      "HOLDRIM_ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen Schlüssel erzeugt "
      "'make "
      "generate-key'";
  const std::vector<Case> cases = {
      {"nothing set",
       {},
       nullptr,
       "HOLDRIM_DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert\n"
       "HOLDRIM_DB_USER: erforderlich\n"
       "HOLDRIM_DB_NAME: erforderlich\n" +
           keysRequired},
      {"defaults", required(), [](Config&) {}, ""},
      {"every value set",
       with(required(), {{"HOLDRIM_ENV", "test"},
                         {"HOLDRIM_DB_HOST", " db.internal "},
                         {"HOLDRIM_DB_PORT", "+6432"},
                         {"HOLDRIM_DB_SSLMODE", "verify-full"},
                         {"HOLDRIM_DB_MAX_OPEN_CONNECTIONS", "7"},
                         {"HOLDRIM_DB_CONNECT_TIMEOUT", "1.5s"},
                         {"HOLDRIM_DB_MAX_CONNECTION_IDLE_TIME", "1h30m"},
                         {"HOLDRIM_HTTP_LISTEN_ADDRESS", ":9090"},
                         {"HOLDRIM_HTTP_READ_HEADER_TIMEOUT", "250ms"},
                         {"HOLDRIM_HTTP_IDLE_TIMEOUT", "90µs"},
                         {"HOLDRIM_HTTP_MAX_REQUEST_BODY_BYTES", "42"},
                         {"HOLDRIM_HTTP_TLS_CERT_FILE", "/etc/c.pem"},
                         {"HOLDRIM_HTTP_TLS_KEY_FILE", "/etc/k.pem"},
                         {"HOLDRIM_LOG_FORMAT", "JSON"},
                         {"HOLDRIM_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", " Nein "},
                         {"HOLDRIM_ALLOW_INTERNAL_NOTIFICATION_TARGETS", "ja"},
                         {"HOLDRIM_RESTORE_ALLOWED_ROOTS", "/srv/a, /srv/b ,"}}),
       [](Config& c) {
         c.Environment = "test";
         c.Database.Host = "db.internal";
         c.Database.Port = 6432;
         c.Database.SSLMode = "verify-full";
         c.Database.MaxOpenConnections = 7;
         c.Database.ConnectTimeout = 1500ms;
         c.Database.MaxConnectionIdleTime = 90min;
         c.HTTP.ListenAddress = ":9090";
         c.HTTP.ReadHeaderTimeout = 250ms;
         c.HTTP.IdleTimeout = 90us;
         c.HTTP.MaxRequestBodyBytes = 42;
         c.HTTP.TLSCertFile = "/etc/c.pem";
         c.HTTP.TLSKeyFile = "/etc/k.pem";
         c.Logging.Format = "json";
         c.Auth.RequireMFAForPrivilegedUsers = false;
         c.Hardening = {.AllowInternalNotificationTargets = true,
                        .RestoreAllowedRoots = {"/srv/a", "/srv/b"}};
       },
       ""},
      {"unknown boolean words keep the default",
       with(required(), {{"HOLDRIM_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", "vielleicht"},
                         {"HOLDRIM_ALLOW_INTERNAL_NOTIFICATION_TARGETS", "on"}}),
       [](Config&) {}, ""},
      {"port zero", with(required(), {{"HOLDRIM_DB_PORT", "0"}}), nullptr,
       "HOLDRIM_DB_PORT: 0 muss größer als 0 sein"},
      {"port a word", with(required(), {{"HOLDRIM_DB_PORT", "fünf"}}), nullptr,
       "HOLDRIM_DB_PORT: \"fünf\" ist keine ganze Zahl"},
      {"integer beyond 64 bits",
       with(required(), {{"HOLDRIM_HTTP_REQUESTS_PER_MINUTE", "9223372036854775808"}}), nullptr,
       "HOLDRIM_HTTP_REQUESTS_PER_MINUTE: \"9223372036854775808\" ist keine ganze Zahl"},
      {"durations: zero, negative, missing unit",
       with(required(), {{"HOLDRIM_HTTP_READ_TIMEOUT", "0"},
                         {"HOLDRIM_HTTP_WRITE_TIMEOUT", "-1m30s"},
                         {"HOLDRIM_HTTP_SHUTDOWN_TIMEOUT", "20"}}),
       nullptr,
       "HOLDRIM_HTTP_READ_TIMEOUT: 0s muss größer als 0 sein\n"
       "HOLDRIM_HTTP_WRITE_TIMEOUT: -1m30s muss größer als 0 sein\n"
       "HOLDRIM_HTTP_SHUTDOWN_TIMEOUT: \"20\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {"password of blanks is set, user of blanks is missing",
       with(required(), {{"HOLDRIM_DB_PASSWORD", "   "}, {"HOLDRIM_DB_USER", "  "}}), nullptr,
       "HOLDRIM_DB_USER: erforderlich"},
      {"password kept with its blanks", with(required(), {{"HOLDRIM_DB_PASSWORD", " p w "}}),
       [](Config& c) { c.Database.Password = " p w "; }, ""},
      {"sslmode letter case counts, log level does not",
       with(required(), {{"HOLDRIM_DB_SSLMODE", "Require"}, {"HOLDRIM_LOG_LEVEL", "DEBUG"}}), nullptr,
       "HOLDRIM_DB_SSLMODE: unbekannter Wert \"Require\""},
      {"log level in capitals", with(required(), {{"HOLDRIM_LOG_LEVEL", "WARN"}}),
       [](Config& c) { c.Logging.Level = "warn"; }, ""},
      {"environment trimmed and lower-cased", with(required(), {{"HOLDRIM_ENV", "  Production "}}),
       [](Config& c) {
         c.Environment = "production";
         c.Logging.Format = "json";
       },
       ""},
      {"unknown environment leaves the log format without its development default",
       with(required(),
            {{"HOLDRIM_ENV", " Staging "}, {"HOLDRIM_LOG_FORMAT", "xml"}, {"HOLDRIM_LOG_LEVEL", "Trace"}}),
       nullptr,
       "HOLDRIM_ENV: unbekannte Umgebung \"Staging\" (erlaubt: development, test, demo, production)\n"
       "HOLDRIM_LOG_LEVEL: unbekannter Wert \"trace\" (erlaubt: debug, info, warn, error)\n"
       "HOLDRIM_LOG_FORMAT: unbekannter Wert \"xml\" (erlaubt: json, text)"},
      {"two keys and no current version",
       with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", std::string("v1:") + kKeyA + ",v2:" + kKeyB}}), nullptr,
       "HOLDRIM_ENCRYPTION_CURRENT_KEY: erforderlich, sobald mehrere Schlüssel hinterlegt sind"},
      {"two keys with a current version, blank pieces skipped, a later entry replaces an earlier",
       with(required(),
            {{"HOLDRIM_ENCRYPTION_KEYS", std::string(" v1 : ") + kKeyB + ", ,v2:" + kKeyB + ",v1:" + kKeyA},
             {"HOLDRIM_ENCRYPTION_CURRENT_KEY", " v2 "}}),
       [](Config& c) {
         c.Encryption = {.Keys = {{"v1", keyA()}, {"v2", keyB()}}, .CurrentKeyVersion = "v2"};
       },
       ""},
      {"current version not in the ring", with(required(), {{"HOLDRIM_ENCRYPTION_CURRENT_KEY", "v7"}}),
       nullptr,
       "HOLDRIM_ENCRYPTION_CURRENT_KEY: die Version \"v7\" kommt in HOLDRIM_ENCRYPTION_KEYS nicht vor"},
      {"key ring entry with nothing after the colon", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", "v1:"}}),
       nullptr, "HOLDRIM_ENCRYPTION_KEYS: der Schlüssel der Version \"v1\" hat 0 Byte, erforderlich sind 32"},
      {"key of 16 bytes", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", std::string("k:") + kKeys16}}),
       nullptr, "HOLDRIM_ENCRYPTION_KEYS: der Schlüssel der Version \"k\" hat 16 Byte, erforderlich sind 32"},
      {"key that is not base64; the first bad entry ends parsing",
       with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", "v1:geheim!geheim,:x"}}), nullptr,
       "HOLDRIM_ENCRYPTION_KEYS: der Schlüssel der Version \"v1\" ist kein gültiges base64"},
      {"key without padding", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODw"}}),
       nullptr, "HOLDRIM_ENCRYPTION_KEYS: der Schlüssel der Version \"v1\" ist kein gültiges base64"},
      {"entry without version", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", std::string(" :") + kKeyA}}),
       nullptr, "HOLDRIM_ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben"},
      {"entry without colon", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", kKeyA}}), nullptr,
       "HOLDRIM_ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben"},
      {"only separators", with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", " , ,"}}), nullptr,
       "HOLDRIM_ENCRYPTION_KEYS: es wurde kein gültiger Schlüssel gefunden"},
      {"origins outside production",
       with(required(),
            {{"HOLDRIM_HTTP_ALLOWED_ORIGINS", "https://app.example.org,  ,http://localhost:3000"}}),
       [](Config& c) {
         c.HTTP.AllowedOrigins = {"https://app.example.org", "http://localhost:3000"};
       },
       ""},
      {"http origin in production",
       with(required(),
            {{"HOLDRIM_ENV", "production"},
             {"HOLDRIM_HTTP_ALLOWED_ORIGINS", "HTTPS://app.example.org,  ,http://localhost:3000"}}),
       nullptr,
       "HOLDRIM_HTTP_ALLOWED_ORIGINS: \"http://localhost:3000\" verwendet kein HTTPS und ist in der "
       "Produktion nicht "
       "zulässig"},
      {"wildcard origin", with(required(), {{"HOLDRIM_HTTP_ALLOWED_ORIGINS", "*"}}), nullptr,
       "HOLDRIM_HTTP_ALLOWED_ORIGINS: \"*\" ist nicht zulässig, Herkünfte müssen explizit benannt werden"},
      {"origins without scheme or host, only the first reported",
       with(required(), {{"HOLDRIM_HTTP_ALLOWED_ORIGINS", "app.example.org,https://"}}), nullptr,
       "HOLDRIM_HTTP_ALLOWED_ORIGINS: \"app.example.org\" ist keine gültige Herkunft (erwartet z. B. "
       "https://app.example.com)"},
      {"origin with a bad port",
       with(required(), {{"HOLDRIM_HTTP_ALLOWED_ORIGINS", "https://a.example:https"}}), nullptr,
       "HOLDRIM_HTTP_ALLOWED_ORIGINS: \"https://a.example:https\" ist keine gültige Herkunft (erwartet z. B. "
       "https://app.example.com)"},
      {"only one TLS file", with(required(), {{"HOLDRIM_HTTP_TLS_KEY_FILE", "/etc/k.pem"}}), nullptr,
       "HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden"},
      {"equal token TTLs",
       with(required(),
            {{"HOLDRIM_AUTH_ACCESS_TOKEN_TTL", "12h"}, {"HOLDRIM_AUTH_REFRESH_TOKEN_TTL", "720m"}}),
       [](Config& c) { c.Auth.AccessTokenTTL = 12h; }, ""},
      {"access TTL longer than the default refresh TTL",
       with(required(), {{"HOLDRIM_AUTH_ACCESS_TOKEN_TTL", "13h"}}), nullptr,
       "HOLDRIM_AUTH_ACCESS_TOKEN_TTL (13h0m0s) darf nicht länger sein als HOLDRIM_AUTH_REFRESH_TOKEN_TTL "
       "(12h0m0s)"},
      {"TTLs not compared when one is unreadable",
       with(required(),
            {{"HOLDRIM_AUTH_ACCESS_TOKEN_TTL", "13h"}, {"HOLDRIM_AUTH_REFRESH_TOKEN_TTL", "bald"}}),
       nullptr, "HOLDRIM_AUTH_REFRESH_TOKEN_TTL: \"bald\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {"problems of every loader, in loader order",
       {{"HOLDRIM_ENV", "prod"},
        {"HOLDRIM_DB_PORT", "-1"},
        {"HOLDRIM_HTTP_MAX_REQUEST_BODY_BYTES", "1e6"},
        {"HOLDRIM_LOG_LEVEL", "verbose"},
        {"HOLDRIM_AUTH_MAX_MFA_ATTEMPTS", "0"},
        {"HOLDRIM_ENCRYPTION_KEYS", "v1"}},
       nullptr,
       "HOLDRIM_ENV: unbekannte Umgebung \"prod\" (erlaubt: development, test, demo, production)\n"
       "HOLDRIM_DB_PORT: -1 muss größer als 0 sein\n"
       "HOLDRIM_DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert\n"
       "HOLDRIM_DB_USER: erforderlich\n"
       "HOLDRIM_DB_NAME: erforderlich\n"
       "HOLDRIM_HTTP_MAX_REQUEST_BODY_BYTES: \"1e6\" ist keine ganze Zahl\n"
       "HOLDRIM_LOG_LEVEL: unbekannter Wert \"verbose\" (erlaubt: debug, info, warn, error)\n"
       "HOLDRIM_AUTH_MAX_MFA_ATTEMPTS: 0 muss größer als 0 sein\n"
       "HOLDRIM_ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = loadFrom(c.env);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      Config want = defaults();
      c.want(want);
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "konfiguration ungültig: " + c.wantError);
    }
  }
}

TEST(LoadTest, EveryProblemStaysReachableAsACause) {
  auto got = loadFrom({});
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().Causes().size(), 1u);
  const auto& problems = got.error().Causes().front().Causes();
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[1].Text(), "HOLDRIM_DB_USER: erforderlich");
  EXPECT_TRUE(Is(got.error(), problems[3]));
}

TEST(LoadTest, SecretsNeverEnterMessages) {
  // A key of the wrong length and a password that would do as a database name: only names are shown.
  const std::string secretKey = "c2VociBnZWhlaW1lciBzY2hsw7xzc2Vs";
  auto got = loadFrom(with(required(), {{"HOLDRIM_ENCRYPTION_KEYS", "v1:" + secretKey},
                                        {"HOLDRIM_DB_PASSWORD", "Sommer2026"},
                                        {"HOLDRIM_DB_NAME", ""}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().find(secretKey), std::string::npos);
  EXPECT_EQ(got.error().Text().find("Sommer2026"), std::string::npos);
}

TEST(DatabaseConfigTest, ConnectionStrings) {
  DatabaseConfig db{.Host = "db.example",
                    .Port = 5433,
                    .Name = "plat form?",
                    .User = "ad min@corp",
                    .Password = "p@ss:w/rd ü+$",
                    .SSLMode = "verify-full",
                    .ConnectTimeout = 10900ms};
  EXPECT_EQ(db.ConnectionString(),
            "postgres://ad%20min%40corp:p%40ss%3Aw%2Frd%20%C3%BC+$@db.example:5433/plat%20form%3F"
            "?connect_timeout=10&sslmode=verify-full");
  EXPECT_EQ(db.RedactedConnectionString(),
            "postgres://ad min@corp:***@db.example:5433/plat form??sslmode=verify-full");

  // The limit in whole seconds, but never 0, which libpq takes for no limit at all.
  for (const auto& [timeout, written] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {10900ms, "10"}, {1s, "1"}, {999ms, "1"}, {1ms, "1"}, {0ms, "1"}}) {
    db.ConnectTimeout = timeout;
    EXPECT_NE(db.ConnectionString().find("?connect_timeout=" + written + "&sslmode="), std::string::npos)
        << timeout.count();
  }

  // The defaults as a whole.
  auto cfg = loadFrom(required());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Database.ConnectionString(),
            "postgres://holdrim:pw@127.0.0.1:5432/platform?connect_timeout=10&sslmode=prefer");
  EXPECT_EQ(cfg->Database.RedactedConnectionString(),
            "postgres://holdrim:***@127.0.0.1:5432/platform?sslmode=prefer");
}

TEST(EnvironmentTest, IsProduction) {
  EXPECT_TRUE(IsProduction("production"));
  EXPECT_FALSE(IsProduction("Production"));
  EXPECT_FALSE(IsProduction("development"));
  EXPECT_FALSE(IsProduction(""));
}

}  // namespace
}  // namespace holdrim::config
