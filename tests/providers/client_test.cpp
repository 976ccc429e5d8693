// The Proxmox API client against a real HTTPS server on loopback: address and credential checks, pinning,
// trust modes, the answer frame, APIError, retries and cancellation.
#include "providers/proxmox/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/text.h"
#include "providers/proxmox/internal/client.h"
#include "providers/proxmox/provider.h"
#include "providers/proxmox_test_server.h"

namespace holdrim::proxmox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_server = holdrim::testing::ProxmoxTestServer;
using holdrim::testing::Data;
using holdrim::testing::Reply;

constexpr const char* kSecret = "s3cr3t-value-9f1c";

ClientOptions optionsFor(const testing_server& server) {
  ClientOptions o;
  o.BaseURL = server.url();
  o.APITokenID = "root@pam!holdrim";
  o.APITokenSecret = kSecret;
  o.TLSFingerprintSHA256 = server.fingerprint();
  return o;
}

// A client whose retry waits are recorded and shortened a thousandfold.
struct TestClient {
  std::shared_ptr<Client> client;
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  StringWriter log;
};

std::unique_ptr<TestClient> makeClient(const ClientOptions& options) {
  auto tc = std::make_unique<TestClient>();
  auto client = NewClient(logging::New(tc->log, "test", "debug", "text"), options);
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  if (!client) return tc;
  tc->client = *client;
  auto waits = tc->waits;
  tc->client->setRetryWaitForTesting([waits](const Context& ctx, Duration d) {
    waits->push_back(d);
    return ctx.Wait(d / 1000);
  });
  return tc;
}

// Decodes "data" into a JSON value.
DataDecoder into(nlohmann::json& out) {
  return [&out](const nlohmann::json& data) -> Status {
    out = data;
    return {};
  };
}

TEST(ClientConstruction, ChecksAddressAndCredentials) {
  struct Case {
    std::string url, tokenID, secret, error;
  };
  const std::vector<Case> cases = {
      {"", "a@pve!t", "x", "es wurde keine adresse für den proxmox-endpunkt angegeben"},
      {"  /", "a@pve!t", "x", "es wurde keine adresse für den proxmox-endpunkt angegeben"},
      {"http://pve:8006", "a@pve!t", "x",
       "der proxmox-endpunkt muss über https erreichbar sein, angegeben war \"http\""},
      {"pve:8006", "a@pve!t", "x", "die adresse \"pve:8006\" ist keine gültige url"},
      {"https://", "a@pve!t", "x", "die adresse \"https://\" ist keine gültige url"},
      {" https://pve:8006 ", "   ", "x", "es wurden keine vollständigen anmeldedaten für proxmox angegeben"},
      {"https://pve:8006", "a@pve!t", "", "es wurden keine vollständigen anmeldedaten für proxmox angegeben"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.BaseURL = c.url;
    o.APITokenID = c.tokenID;
    o.APITokenSecret = c.secret;
    auto client = NewClient(logging::Discard(), o);
    ASSERT_FALSE(client.has_value()) << c.url;
    EXPECT_EQ(client.error().Text(), c.error) << c.url;
  }
  ClientOptions o;
  o.APITokenID = "a@pve!t";
  o.APITokenSecret = "x";
  o.BaseURL = "pve:8006";
  EXPECT_FALSE(Is(NewClient(logging::Discard(), o).error(), ErrIncompleteCredentials));
  o.BaseURL = "https://pve:8006";
  o.APITokenID = "";
  EXPECT_TRUE(Is(NewClient(logging::Discard(), o).error(), ErrIncompleteCredentials));
}

TEST(ClientConstruction, TrimsTheAddressAndAcceptsABlankSecret) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://pve:8006", "https://pve:8006"},       {"https://pve:8006/", "https://pve:8006"},
      {"  https://pve:8006/ \n", "https://pve:8006"}, {"https://pve:8006//", "https://pve:8006/"},
      {"HTTPS://pve:8006", "HTTPS://pve:8006"},
  };
  for (const auto& [in, want] : cases) {
    ClientOptions o;
    o.BaseURL = in;
    o.APITokenID = "a@pve!t";
    o.APITokenSecret = "   ";
    auto client = NewClient(logging::Discard(), o);
    ASSERT_TRUE(client.has_value()) << in << ": " << client.error().Text();
    EXPECT_EQ((*client)->baseURL(), want);
  }
}

TEST(ClientEncoding, FormAndPathSegment) {
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"z", {"1"}}, {"a b", {"x y", "ä&="}}, {"m", {"-_.~/"}}}),
            "a+b=x+y&a+b=%C3%A4%26%3D&m=-_.~%2F&z=1");
  EXPECT_EQ(EscapePathSegment("pve-1_a.b~$&+:=@"), "pve-1_a.b~$&+:=@");
  EXPECT_EQ(EscapePathSegment("a/b;c,d?e f\xc3\xa4%"), "a%2Fb%3Bc%2Cd%3Fe%20f%C3%A4%25");
  EXPECT_EQ(EscapePathSegment("local:iso/x.iso"), "local:iso%2Fx.iso");
  EXPECT_EQ(normalizeFingerprint(" AB:cd:EF "), "abcdef");
  EXPECT_EQ(normalizeFingerprint("ab cd"), "ab cd");

  // Node and storage names that would lead to another endpoint as a path segment.
  EXPECT_EQ(NameSegment("knotenname", "pve 1").value(), "pve%201");
  for (const std::string bad : {"", ".", "..", "a/b", "/"}) {
    auto refused = NameSegment("knotenname", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(),
              "der knotenname " + Quote(bad) +
                  " ist unzulässig: ein name darf weder leer, \".\" oder \"..\" sein noch \"/\" enthalten");
  }
}

// A path goes out as built: libcurl must not squash ".." and reach another endpoint.
TEST(ClientCall, PathsAreSentAsBuilt) {
  testing_server server;
  server.on("GET", "/version", {Data("1")});
  auto tc = makeClient(optionsFor(server));
  auto st = tc->client->get(Context::Background(), "/nodes/../version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(server.count("GET", "/version"), 0u);
  EXPECT_EQ(server.count("GET", "/nodes/../version"), 1u);
}

// Calls that start work on the cluster are not sent again once they may have reached it (a second restore
// could start); a connection that failed before sending is tried again.
TEST(ClientCall, WorkIsNotStartedTwice) {
  testing_server server;
  server.on("POST", "/nodes/pve1/qemu", {Reply{503, R"({"data":null})"}});
  server.on("POST", "/nodes/pve1/qemu/100/status/start", {Reply{200, R"({"data":"x"})", 800}});
  server.on("PUT", "/nodes/pve1/qemu/100/config", {Reply{502, ""}});
  server.on("DELETE", "/nodes/pve1/storage/backup/content/x", {Reply{500, ""}});
  ClientOptions options = optionsFor(server);
  options.RequestTimeout = std::chrono::milliseconds(150);
  auto tc = makeClient(options);
  struct Case {
    std::string method, path, cause;
  };
  const std::vector<Case> cases = {
      {"POST", "/nodes/pve1/qemu", "proxmox meldete 503 für /nodes/pve1/qemu: 503 Service Unavailable"},
      {"POST", "/nodes/pve1/qemu/100/status/start", "der proxmox-endpunkt war nicht erreichbar: "},
      {"PUT", "/nodes/pve1/qemu/100/config", "proxmox meldete 502"},
      {"DELETE", "/nodes/pve1/storage/backup/content/x", "proxmox meldete 500"},
  };
  const Form form = {{"vmid", {"100"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto st = tc->client->callAPI(Context::Background(), c.method, c.path,
                                  c.method == "DELETE" ? nullptr : &form, nullptr);
    ASSERT_FALSE(st);
    EXPECT_THAT(
        st.error().Text(),
        ::testing::StartsWith("der aufruf " + c.path +
                              " wird nicht wiederholt, da er proxmox erreicht haben kann: " + c.cause));
    EXPECT_EQ(server.count(c.method, c.path), 1u);
  }
  EXPECT_TRUE(tc->waits->empty());
  ASSERT_NE(As<APIError>(tc->client->post(Context::Background(), "/nodes/pve1/qemu", &form, nullptr).error()),
            nullptr);

  // Nothing was sent to an endpoint that could not be reached: trying again is safe.
  ClientOptions down;
  down.BaseURL = "https://127.0.0.1:1";
  down.APITokenID = "a@pve!t";
  down.APITokenSecret = kSecret;
  down.MaximumRetries = 2;
  auto unreachable = makeClient(down);
  auto st = unreachable->client->post(Context::Background(), "/nodes/pve1/qemu", &form, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("der aufruf /nodes/pve1/qemu scheiterte auch nach 3 versuchen: "));
  EXPECT_EQ(unreachable->waits->size(), 2u);
}

TEST(ClientCall, PinnedMatchSendsTheFrameAndReusesTheConnection) {
  testing_server server;
  server.on("GET", "/version", {Data(R"({"version":"8.2.4","release":"8.2"})")});
  server.on("POST", "/nodes/pve1/qemu", {Data(R"("UPID:pve1:1")")});
  auto tc = makeClient(optionsFor(server));
  nlohmann::json data;
  const auto decoder = into(data);
  ASSERT_TRUE(tc->client->get(Context::Background(), "/version", &decoder));
  EXPECT_EQ(data["release"], "8.2");
  const Form form = {{"vmid", {"100"}}, {"archive", {"local:backup/x y.vma"}}};
  ASSERT_TRUE(tc->client->post(Context::Background(), "/nodes/pve1/qemu", &form, &decoder));
  EXPECT_EQ(data, "UPID:pve1:1");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, std::string("PVEAPIToken=root@pam!holdrim=") + kSecret);
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].contentType, "");
  EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].body, "archive=local%3Abackup%2Fx+y.vma&vmid=100");
  // One connection served both calls.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

// The endpoint's host may be a name from /etc/hosts or a numeric address; libcurl resolves names itself
// (c-ares), so this also holds in the static program without the C library's NSS modules.
TEST(ClientCall, ReachesTheEndpointByHostsFileNameAndByAddress) {
  testing_server server;
  server.on("GET", "/version", {Data(R"({"release":"8.2"})")});
  const std::string port = server.url().substr(server.url().rfind(':'));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto options = optionsFor(server);
    options.BaseURL = "https://" + host + port;
    auto tc = makeClient(options);
    nlohmann::json data;
    const auto decoder = into(data);
    const auto got = tc->client->get(Context::Background(), "/version", &decoder);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(data["release"], "8.2");
  }
}

// Every way out of a call gives its transfer back to the pool: after an error status and an answer that
// is no JSON, the next calls still run on the first connection.
TEST(ClientCall, FailedCallsGiveTheirConnectionBack) {
  testing_server server;
  server.on("GET", "/denied", {Reply{400, R"({"message":"nein"})"}});
  server.on("GET", "/garbage", {Reply{200, "kein json"}});
  server.on("GET", "/version", {Data(R"({"version":"8.2.4"})")});
  // One retry keeps the calls within the five requests the test server serves on one connection.
  ClientOptions options = optionsFor(server);
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  nlohmann::json data;
  const auto decoder = into(data);
  EXPECT_FALSE(tc->client->get(Context::Background(), "/denied", &decoder));
  EXPECT_FALSE(tc->client->get(Context::Background(), "/garbage", &decoder));
  ASSERT_TRUE(tc->client->get(Context::Background(), "/version", &decoder));

  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 3u);
  for (const auto& request : seen) EXPECT_EQ(request.remotePort, seen[0].remotePort) << request.target;
}

TEST(ClientCall, FingerprintWithColonsAndUpperCaseMatches) {
  testing_server server;
  server.on("GET", "/version", {Data("{}")});
  auto options = optionsFor(server);
  std::string spelled;
  for (size_t i = 0; i < server.fingerprint().size(); i += 2) {
    if (i > 0) spelled += ":";
    spelled += server.fingerprint().substr(i, 2);
  }
  for (auto& c : spelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  options.TLSFingerprintSHA256 = "  " + spelled + " ";
  auto tc = makeClient(options);
  EXPECT_TRUE(tc->client->get(Context::Background(), "/version", nullptr));
}

TEST(ClientCall, PinMismatchIsATransportFailureNamingBothValues) {
  testing_server server;
  server.on("GET", "/version", {Data("{}")});
  const std::string wrong(64, 'a');
  std::string spacedRight;  // the right digits with blanks between the bytes do not match
  for (size_t i = 0; i < 64; i += 2) spacedRight += (i ? " " : "") + server.fingerprint().substr(i, 2);
  for (const std::string& pin : {wrong, spacedRight}) {
    auto options = optionsFor(server);
    options.TLSFingerprintSHA256 = pin;
    options.MaximumRetries = 1;
    auto tc = makeClient(options);
    auto st = tc->client->get(Context::Background(), "/version", nullptr);
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_TRUE(Is(st.error(), ErrCertificateMismatch)) << text;
    EXPECT_THAT(text,
                HasSubstr("der aufruf /version scheiterte auch nach 2 versuchen: der proxmox-endpunkt war "
                          "nicht erreichbar: "));
    EXPECT_THAT(text,
                HasSubstr("das zertifikat des servers weicht vom hinterlegten fingerabdruck ab (erwartet " +
                          normalizeFingerprint(pin) + ", vorgelegt " + server.fingerprint() + ")"));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(tc->log.text, Not(HasSubstr(kSecret)));
  }
  EXPECT_EQ(server.count("GET", "/version"), 0u);
}

TEST(ClientCall, IgnoresProxiesFromTheEnvironment) {
  testing_server server;
  server.on("GET", "/version", {Data("{}")});
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  auto tc = makeClient(optionsFor(server));
  auto st = tc->client->get(Context::Background(), "/version", nullptr);
  for (const char* name : names) unsetenv(name);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(server.count("GET", "/version"), 1u);
}

TEST(ClientCall, ControlCharactersInTheTokenNeverReachTheWire) {
  testing_server server;
  server.on("GET", "/version", {Data("{}")});
  auto options = optionsFor(server);
  options.APITokenID = "root@pam!x\r\nX-Injected: 1";
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  auto st = tc->client->get(Context::Background(), "/version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "der aufruf /version scheiterte auch nach 2 versuchen: der aufruf an /version konnte nicht gebildet "
      "werden: der wert des headers Authorization enthält steuerzeichen");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientCall, TrustModes) {
  testing_server server;
  server.on("GET", "/version", {Data("{}")});
  // Without a pin the system's authorities decide, and they do not know a self-signed certificate.
  auto options = optionsFor(server);
  options.TLSFingerprintSHA256 = "";
  options.MaximumRetries = 1;
  auto system = makeClient(options);
  auto st = system->client->get(Context::Background(), "/version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("der proxmox-endpunkt war nicht erreichbar: "));
  EXPECT_FALSE(Is(st.error(), ErrCertificateMismatch));

  // The insecure switch accepts it, and says so in a warning record.
  options.InsecureSkipTLSVerify = true;
  auto insecure = makeClient(options);
  EXPECT_TRUE(insecure->client->get(Context::Background(), "/version", nullptr));
  EXPECT_THAT(
      insecure->log.text,
      HasSubstr("level=WARN msg=\"die zertifikatsprüfung ist abgeschaltet; die verbindung ist nicht gegen "
                "einen mittelsmann geschützt\" service=test component=proxmox-client endpunkt=" +
                server.url()));
  EXPECT_EQ(server.count("GET", "/version"), 1u);
}

TEST(ClientCall, ForbiddenVersionIsATokenRefusalAfterOneAttempt) {
  testing_server server;
  server.on("GET", "/version", {Reply{403, R"({"data":null})"}});
  ProviderOptions po;
  po.ClientOptions = optionsFor(server);
  auto provider = NewProvider(logging::Discard(), po);
  ASSERT_TRUE(provider);
  auto st = (*provider)->Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "proxmox wies das api-token ab; prüfen Sie Kennung, Geheimnis und die Rechte des Tokens: proxmox "
            "meldete "
            "403 für /version: 403 Forbidden");
  const APIError* api = As<APIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->IsAuthenticationFailure());
  EXPECT_EQ(server.count("GET", "/version"), 1u);
}

TEST(ClientCall, TransientStatusIsRetriedWithGrowingWaits) {
  testing_server server;
  server.on("GET", "/version", {Reply{503, "kein json"}});
  auto tc = makeClient(optionsFor(server));
  auto st = tc->client->get(Context::Background(), "/version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "der aufruf /version scheiterte auch nach 4 versuchen: proxmox meldete 503 für /version: 503 Service "
      "Unavailable");
  ASSERT_NE(As<APIError>(st.error()), nullptr);
  EXPECT_EQ(server.count("GET", "/version"), 4u);
  EXPECT_EQ(*tc->waits, (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(4)}));
  for (int attempt : {2, 3, 4}) {
    EXPECT_THAT(tc->log.text, HasSubstr("level=DEBUG msg=\"aufruf wird wiederholt\" service=test "
                                        "component=proxmox-client pfad=/version versuch=" +
                                        std::to_string(attempt) + "\n"));
  }
  // A transient failure that clears up ends the call with success.
  testing_server flaky;
  flaky.on("GET", "/nodes", {Reply{502, ""}, Data("[]")});
  auto recovering = makeClient(optionsFor(flaky));
  EXPECT_TRUE(recovering->client->get(Context::Background(), "/nodes", nullptr));
  EXPECT_EQ(flaky.count("GET", "/nodes"), 2u);
}

TEST(ClientCall, APIErrorCarriesMessageAndFieldErrorsInNameOrder) {
  testing_server server;
  server.on("PUT", "/nodes/pve1/qemu/100/config",
            {Reply{400, R"({"data":null,"message":" Parameterprüfung fehlgeschlagen \n",)"
                        R"("errors":{"memory":"value too low","cores":"not an integer"}})"}});
  server.on("GET", "/broken", {Reply{500, "<html>oops</html>"}});
  server.on("GET", "/odd", {Reply{418, R"({"message":"x","errors":{"a":1}})"}});
  ClientOptions options = optionsFor(server);
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  const Form form = {{"memory", {"1"}}};
  auto st = tc->client->put(Context::Background(), "/nodes/pve1/qemu/100/config", &form, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "proxmox meldete 400 für /nodes/pve1/qemu/100/config: Parameterprüfung fehlgeschlagen "
            "(map[cores:not an integer memory:value too low])");
  EXPECT_EQ(server.count("PUT", "/nodes/pve1/qemu/100/config"), 1u);

  st = tc->client->get(Context::Background(), "/broken", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "der aufruf /broken scheiterte auch nach 2 versuchen: proxmox meldete 500 für /broken: 500 Internal "
      "Server Error");

  // An error body of the wrong shape counts as no body at all.
  st = tc->client->get(Context::Background(), "/odd", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxmox meldete 418 für /odd: 418 I'm a teapot");
  const APIError* api = As<APIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_FALSE(api->IsTransient());
  EXPECT_TRUE(api->FieldErrors.empty());

  // The server's words cannot steer the operator's terminal: control characters are shown escaped.
  server.on("GET", "/ctl",
            {Reply{404, R"({"message":"rot\u001b[31m\r\u0000ende","errors":{"a\tb":"x\ny"}})"}});
  st = tc->client->get(Context::Background(), "/ctl", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxmox meldete 404 für /ctl: rot\\x1b[31m\\r\\x00ende (map[a\\tb:x\\ny])");
}

TEST(ClientCall, AnswerFrame) {
  testing_server server;
  server.on("GET", "/null", {Reply{200, R"({"data":null})"}});
  server.on("GET", "/missing", {Reply{200, R"({"errors":{"x":"y"}})"}});
  server.on("GET", "/notjson", {Reply{200, "<html>"}});
  server.on("GET", "/array", {Reply{200, "[1]"}});
  server.on("GET", "/empty", {Reply{204, ""}});
  server.on("GET", "/shape", {Data(R"({"version":7})")});
  ClientOptions options = optionsFor(server);
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  const auto ctx = Context::Background();

  nlohmann::json data = "unberührt";
  const auto decoder = into(data);
  EXPECT_TRUE(tc->client->get(ctx, "/null", &decoder));
  EXPECT_TRUE(tc->client->get(ctx, "/missing", &decoder));
  EXPECT_EQ(data, "unberührt");
  // Without a target the body is not decoded at all.
  EXPECT_TRUE(tc->client->get(ctx, "/notjson", nullptr));
  EXPECT_TRUE(tc->client->get(ctx, "/empty", nullptr));

  auto st = tc->client->get(ctx, "/notjson", &decoder);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              HasSubstr("der aufruf /notjson scheiterte auch nach 2 versuchen: die antwort von "
                        "/notjson war kein gültiges json: "));
  st = tc->client->get(ctx, "/array", &decoder);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("die antwort von /array war kein gültiges json: "));
  EXPECT_EQ(server.count("GET", "/array"), 2u);

  const DataDecoder strict = [](const nlohmann::json& d) -> Status {
    if (!d.at("version").is_string()) return Fail("json: version ist keine zeichenkette");
    return {};
  };
  st = tc->client->get(ctx, "/shape", &strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "der aufruf /shape scheiterte auch nach 2 versuchen: die nutzlast von /shape hatte eine unerwartete "
      "gestalt: json: version ist keine zeichenkette");
}

TEST(ClientCall, OversizedAnswerIsCutAndFailsToDecode) {
  testing_server server;
  std::string huge = R"({"data":")" + std::string(33554432, 'x') + R"("})";
  server.on("GET", "/huge", {Reply{200, huge}});
  ClientOptions options = optionsFor(server);
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  nlohmann::json data;
  const auto decoder = into(data);
  auto st = tc->client->get(Context::Background(), "/huge", &decoder);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("die antwort von /huge war kein gültiges json: "));
  // The client stays usable afterwards.
  server.on("GET", "/small", {Data("1")});
  EXPECT_TRUE(tc->client->get(Context::Background(), "/small", &decoder));
  EXPECT_EQ(data, 1);
}

TEST(ClientCall, CancellationCutsARetryWaitShort) {
  testing_server server;
  server.on("GET", "/version", {Reply{503, ""}});
  auto client = NewClient(logging::Discard(), optionsFor(server));  // the real 1 s wait
  ASSERT_TRUE(client);
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = (*client)->get(ctx, "/version", nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrCanceled)) << st.error().Text();
  EXPECT_EQ(server.count("GET", "/version"), 1u);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(ClientCall, CancellationAbortsAnExchangeInFlight) {
  testing_server server;
  server.on("GET", "/slow", {Reply{200, R"({"data":1})", 1500}});
  auto tc = makeClient(optionsFor(server));
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = tc->client->get(ctx, "/slow", nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrCanceled)) << st.error().Text();
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  EXPECT_TRUE(tc->waits->empty());
}

TEST(ClientCall, RequestTimeLimitEndsASlowExchange) {
  testing_server server;
  server.on("GET", "/slow", {Reply{200, R"({"data":1})", 800}});
  ClientOptions options = optionsFor(server);
  options.RequestTimeout = std::chrono::milliseconds(100);
  options.MaximumRetries = 1;
  auto tc = makeClient(options);
  auto st = tc->client->get(Context::Background(), "/slow", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Text(),
      HasSubstr(
          "der aufruf /slow scheiterte auch nach 2 versuchen: der proxmox-endpunkt war nicht erreichbar: "));
}

TEST(ClientCall, UnreachableEndpoint) {
  ClientOptions options;
  options.BaseURL = "https://127.0.0.1:1";
  options.APITokenID = "a@pve!t";
  options.APITokenSecret = kSecret;
  options.MaximumRetries = 2;
  auto tc = makeClient(options);
  auto st = tc->client->get(Context::Background(), "/version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Text(),
      HasSubstr("der aufruf /version scheiterte auch nach 3 versuchen: der "
                "proxmox-endpunkt war nicht erreichbar: GET \"https://127.0.0.1:1/api2/json/version\": "));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr(kSecret)));
  EXPECT_EQ(tc->waits->size(), 2u);
}

TEST(Provider, ConnectAndName) {
  testing_server server;
  server.on("GET", "/version", {Data(R"({"version":"8.2.4","release":"8.2"})")});
  StringWriter log;
  ProviderOptions po;
  po.ClientOptions = optionsFor(server);
  auto provider = NewProvider(logging::New(log, "svc", "info", "text"), po);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->Name(), "proxmox-ve");
  ASSERT_TRUE((*provider)->Connect(Context::Background()));
  EXPECT_THAT(log.text,
              HasSubstr("level=INFO msg=\"mit proxmox verbunden\" service=svc component=proxmox-provider "
                        "version=8.2.4 release=8.2\n"));
  EXPECT_TRUE((*provider)->Disconnect());
  // Still usable after a disconnect: a new connection is opened.
  ASSERT_TRUE((*provider)->Connect(Context::Background()));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remotePort, seen[1].remotePort);

  // Any other failure is worded as a failed connection.
  server.on("GET", "/version", {Reply{404, "{}"}});
  auto st = (*provider)->Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "die verbindung zu proxmox kam nicht zustande: proxmox meldete 404 für /version: 404 Not Found");

  po.ClientOptions.BaseURL = "ftp://pve";
  auto refused = NewProvider(logging::Discard(), po);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "der proxmox-endpunkt muss über https erreichbar sein, angegeben war \"ftp\"");
}

}  // namespace
}  // namespace holdrim::proxmox
