// The Proxmox API client on libcurl. Every call borrows a pooled transfer (an easy handle on its own multi
// handle, whose connection cache keeps the connection for the next call), runs it in a poll loop that a
// cancelled context wakes at once, and gives it back; so a Client keeps no per-call state and may be used
// from several threads.
#include "providers/proxmox/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/text.h"

namespace holdrim::proxmox {

const Error ErrIncompleteCredentials("es wurden keine vollständigen anmeldedaten für proxmox angegeben");
const Error ErrCertificateMismatch("das zertifikat des servers weicht vom hinterlegten fingerabdruck ab");

namespace {

constexpr size_t kMaxBodyBytes = 33554432;  // 32 MiB held in memory at most
constexpr size_t kDrainBytes = 4096;        // read past the cap before the connection is given up
constexpr size_t kMaxIdleConnections = 16;
constexpr auto kIdleLifetime = std::chrono::seconds(90);
constexpr long kHandshakeLimitMs = 15000;
constexpr auto kDefaultRequestTimeout = std::chrono::seconds(30);
constexpr int kDefaultMaximumRetries = 3;

std::once_flag g_curl_init;

std::string lowerHex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Header values must not carry line breaks or other control bytes, or the request could be split.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

std::string normalizeFingerprint(std::string_view fingerprint) {
  std::string out;
  for (char c : TrimSpace(fingerprint)) {
    if (c != ':') out.push_back(c);
  }
  return ToLowerASCII(out);
}

std::string escapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {  // std::map keeps the names sorted
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(name);
      out.push_back('=');
      out += queryEscape(value);
    }
  }
  return out;
}

bool APIError::IsTransient() const {
  switch (StatusCode) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string APIError::Text() const {
  std::string text = fmt::format("proxmox meldete {} für {}: {}", StatusCode, Path, Message);
  if (!FieldErrors.empty()) text += " (" + FormatMap(FieldErrors) + ")";
  return text;
}

Error buildAPIError(int statusCode, std::string_view statusLine, const std::string& path, std::string_view body) {
  APIError e;
  e.StatusCode = statusCode;
  e.Path = path;
  e.Message = std::string(TrimSpace(statusLine));
  // The error body counts only when it decodes as a whole: "message" a text, "errors" an object of texts.
  // Only an object can be an error body; anything else is not worth a parse.
  const std::string_view trimmed = TrimSpace(body);
  const auto doc = trimmed.starts_with('{') ? nlohmann::json::parse(trimmed, nullptr, false) : nlohmann::json();
  if (doc.is_object()) {
    bool ok = true;
    std::string message;
    std::map<std::string, std::string> fields;
    if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) {
      if (it->is_string()) {
        message = it->get<std::string>();
      } else {
        ok = false;
      }
    }
    if (auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
      if (it->is_object()) {
        for (const auto& [name, value] : it->items()) {
          if (value.is_string()) {
            fields[name] = value.get<std::string>();
          } else if (value.is_null()) {
            fields[name] = "";
          } else {
            ok = false;
          }
        }
      } else {
        ok = false;
      }
    }
    if (ok) {
      if (!message.empty()) e.Message = std::string(TrimSpace(message));
      if (!fields.empty()) e.FieldErrors = std::move(fields);
    }
  }
  return MakeTypedError(std::move(e));
}

// ---------------------------------------------------------------------------------------------------------
// Pooled transfers.

struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string expected;  // normalised pinned fingerprint; empty when not pinned
  // Outcome of the pin check of the last handshake.
  bool noCertificate = false;
  std::string presented;  // computed fingerprint of a mismatching certificate
  // The answer of the current transfer.
  std::string statusLine;
  std::string body;
  size_t overflow = 0;
  bool capped = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point idleSince;

  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the cached connection
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void resetAnswer() {
    noCertificate = false;
    presented.clear();
    statusLine.clear();
    body.clear();
    overflow = 0;
    capped = false;
    errbuf[0] = '\0';
  }
};

struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> take() {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> h;
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      while (!idle.empty()) {
        auto candidate = std::move(idle.back());
        idle.pop_back();
        if (now - candidate->idleSince > kIdleLifetime) {
          expired.push_back(std::move(candidate));
          continue;
        }
        h = std::move(candidate);
        break;
      }
    }
    // Expired handles close their connections outside the lock.
    expired.clear();
    if (!h) h = std::make_unique<Handle>();
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    h->body = std::string();  // do not keep a large answer alive in the pool
    h->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleConnections) idle.push_back(std::move(h));
    // Otherwise the handle (and its connection) is closed when `h` goes out of scope.
  }

  void closeAll() {
    std::vector<std::unique_ptr<Handle>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
  }
};

namespace {

// Replaces the chain check of OpenSSL during every handshake: only the leaf certificate's DER bytes count.
int pinVerify(X509_STORE_CTX* store, void* arg) {
  auto* h = static_cast<Client::Handle*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    h->noCertificate = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) {
    h->noCertificate = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  const std::string computed = lowerHex(digest, sizeof digest);
  if (computed != h->expected) {
    h->presented = computed;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode sslContextHook(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, pinVerify, userptr);
  return CURLE_OK;
}

size_t headerHook(char* data, size_t size, size_t count, void* userptr) {
  auto* h = static_cast<Client::Handle*>(userptr);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Every status line (also of an interim 1xx answer) replaces the previous one: "HTTP/1.1 500 Reason".
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    h->statusLine = std::string(TrimSpace(rest));
  }
  return n;
}

size_t bodyHook(char* data, size_t size, size_t count, void* userptr) {
  auto* h = static_cast<Client::Handle*>(userptr);
  const size_t n = size * count;
  const size_t room = kMaxBodyBytes - h->body.size();
  const size_t keep = std::min(room, n);
  h->body.append(data, keep);
  h->overflow += n - keep;
  if (h->overflow > kDrainBytes) {
    // Far too long: stop reading; the connection is closed instead of drained.
    h->capped = true;
    return 0;
  }
  return n;
}

// Wakes the poll loop of one transfer when its context ends; detached before the transfer's handle is
// given back, so a late callback never touches a multi handle that is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string base(TrimSpace(options.BaseURL));
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("es wurde keine adresse für den proxmox-endpunkt angegeben");

  const std::string urlError = fmt::format("die adresse {} ist keine gültige url", Quote(options.BaseURL));
  std::string scheme;
  {
    CURLU* u = curl_url();
    if (!u) return Fail(urlError);
    bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* host = nullptr;
    if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
    curl_free(host);
    char* sch = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &sch, 0) == CURLUE_OK && sch) scheme = sch;
    curl_free(sch);
    curl_url_cleanup(u);
    if (!ok) return Fail(urlError);
  }
  if (ToLowerASCII(scheme) != "https") {
    return Fail(fmt::format("der proxmox-endpunkt muss über https erreichbar sein, angegeben war {}", Quote(scheme)));
  }
  if (TrimSpace(options.APITokenID).empty() || options.APITokenSecret.empty()) {
    return Fail(ErrIncompleteCredentials);
  }

  auto client = std::shared_ptr<Client>(new Client());
  client->baseURL_ = base;
  client->fingerprint_ = normalizeFingerprint(options.TLSFingerprintSHA256);
  client->insecure_ = options.InsecureSkipTLSVerify;
  client->logger_ = logging::WithComponent(logger ? logger : logging::Discard(), "proxmox-client");
  if (options.InsecureSkipTLSVerify) {
    client->logger_->Warn(
        "die zertifikatsprüfung ist abgeschaltet; die verbindung ist nicht gegen einen mittelsmann geschützt",
        {logging::A("endpunkt", base)});
  }
  client->authorizationHeader_ = "PVEAPIToken=" + options.APITokenID + "=" + options.APITokenSecret;
  client->requestTimeout_ = options.RequestTimeout > Duration::zero() ? options.RequestTimeout
                                                                      : Duration(kDefaultRequestTimeout);
  client->maximumRetries_ = options.MaximumRetries > 0 ? options.MaximumRetries : kDefaultMaximumRetries;
  client->pool_ = std::make_unique<Client::Pool>();
  return client;
}

Client::~Client() = default;

void Client::closeIdleConnections() const { pool_->closeAll(); }

Status Client::callAPI(const Context& ctx, std::string_view method, const std::string& path, const Form* form,
                       const DataDecoder* target) const {
  const int attempts = maximumRetries_ + 1;
  std::optional<Error> last;
  for (int i = 0; i < attempts; ++i) {
    if (i >= 1) {
      // 1 s, 2 s, 4 s, ...; the exponent is capped so that a large retry count cannot overflow the clock.
      const Duration wait = std::chrono::seconds(int64_t{1} << std::min(i - 1, 30));
      Status waited = retryWait_ ? retryWait_(ctx, wait) : ctx.Wait(wait);
      if (!waited) {
        if (auto err = ctx.Err()) return Fail(*err);
        return waited;
      }
      logger_->Debug("aufruf wird wiederholt", {logging::A("pfad", path), logging::A("versuch", i + 1)});
    }
    Status st = performSingleCall(ctx, method, path, form, target);
    if (st) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    if (const APIError* api = As<APIError>(st.error()); api && !api->IsTransient()) return st;
    last = st.error();
  }
  return Fail(Wrap(*last, "der aufruf {} scheiterte auch nach {} versuchen: %w", path, attempts));
}

Status Client::performSingleCall(const Context& ctx, std::string_view method, const std::string& path,
                                 const Form* form, const DataDecoder* target) const {
  if (auto err = ctx.Err()) return Fail(Wrap(*err, "der proxmox-endpunkt war nicht erreichbar: %w"));

  const std::string url = baseURL_ + "/api2/json" + path;
  const std::string body = form ? encodeForm(*form) : std::string();
  auto buildError = [&path](const char* what) {
    return Fail(Wrap(Error(what), "der aufruf an {} konnte nicht gebildet werden: %w", path));
  };
  if (!validHeaderValue(authorizationHeader_)) {
    // The header text holds the secret: name the header, never its value.
    return buildError("der wert des headers Authorization enthält steuerzeichen");
  }

  std::unique_ptr<Handle> h = pool_->take();
  if (!h->easy || !h->multi) return buildError("libcurl konnte nicht initialisiert werden");
  h->expected = fingerprint_;
  h->resetAnswer();

  CURL* e = h->easy;
  curl_easy_reset(e);  // keeps the cached connection
  HeaderList headers;
  bool built = headers.add("Authorization: " + authorizationHeader_) && headers.add("Accept: application/json") &&
               headers.add("Expect:");
  if (form) built = built && headers.add("Content-Type: application/x-www-form-urlencoded");
  const std::string methodText(method);
  const auto timeoutMs = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout_).count()));

  auto set = [&](CURLcode rc) { built = built && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));  // never a proxy from the environment
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));  // every handshake is checked in full
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(kHandshakeLimitMs, timeoutMs)));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count())));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerHook));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, bodyHook));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get()));
  if (!fingerprint_.empty()) {
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslContextHook));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, h.get()));
  } else if (insecure_) {
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
  } else {
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  }
  if (methodText == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (methodText != "POST") {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, methodText.c_str()));
  }
  if (form) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str()));
  } else if (methodText == "POST") {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
  }
  if (!built) {
    pool_->give(std::move(h));
    return buildError("die anfrage liess sich nicht einrichten");
  }

  // The transfer: a poll loop that the context's end interrupts at once.
  auto waker = std::make_shared<Waker>();
  waker->multi = h->multi;
  CURLcode result = CURLE_OK;
  bool finished = false;
  std::string multiError;
  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) {
    multiError = "die übertragung liess sich nicht starten";
  } else {
    Context::Registration reg = ctx.OnDone([waker] { waker->wake(); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || ctx.Done()) break;
      int pollMs = 1000;
      if (auto deadline = ctx.Deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                std::chrono::steady_clock::now());
        pollMs = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
      }
      mc = curl_multi_poll(h->multi, nullptr, 0, pollMs, nullptr);
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      if (ctx.Done()) break;
    }
    waker->detach();
    curl_multi_remove_handle(h->multi, e);  // a transfer cut short closes its connection
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const std::string requestText = fmt::format("{} {}: ", methodText, Quote(url));
  auto unreachable = [](const Error& why) {
    return Wrap(why, "der proxmox-endpunkt war nicht erreichbar: %w");
  };

  if (!finished) {
    pool_->give(std::move(h));
    if (auto err = ctx.Err()) return Fail(unreachable(Wrap(*err, "{} {}: %w", methodText, Quote(url))));
    return Fail(unreachable(Error(requestText + multiError)));
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && h->capped)) {
    std::string detail = h->errbuf[0] ? std::string(h->errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    Error failure("");
    if (h->noCertificate) {
      failure = Wrap(Error("der server hat kein zertifikat vorgelegt"), "{} {}: %w", methodText, Quote(url));
    } else if (!h->presented.empty()) {
      failure = Wrap(ErrCertificateMismatch, "{} {}: %w (erwartet {}, vorgelegt {})", methodText, Quote(url),
                     h->expected, h->presented);
    } else if (status != 0) {
      // The answer had begun to arrive: the body could not be read to its end.
      pool_->give(std::move(h));
      return Fail(Wrap(Error(detail), "die antwort von {} konnte nicht gelesen werden: %w", path));
    } else {
      failure = Error(requestText + detail);
    }
    pool_->give(std::move(h));
    return Fail(unreachable(failure));
  }

  // The answer is complete (or cut at 32 MiB); the handle and its connection go back to the pool.
  const std::string answer = std::move(h->body);
  const std::string statusLine = h->statusLine;
  const bool cut = h->overflow > 0;
  pool_->give(std::move(h));

  if (status < 200 || status > 299) {
    return Fail(buildAPIError(static_cast<int>(status), statusLine, path, answer));
  }
  if (!target) return {};

  auto notJSON = [&path](const Error& why) {
    return Fail(Wrap(why, "die antwort von {} war kein gültiges json: %w", path));
  };
  if (cut) {
    // The end of the document is missing; parsing the first 32 MiB could only fail.
    return notJSON(Error(
        fmt::format("json: die antwort ist länger als {} bytes und wurde abgeschnitten", kMaxBodyBytes)));
  }
  nlohmann::json envelope;
  try {
    envelope = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::parse_error& ex) {
    // The parser's own message quotes the offending token, which may be megabytes long: name the position.
    return notJSON(Error(fmt::format("json: ungültiger inhalt bei byte {}", ex.byte)));
  } catch (const nlohmann::json::exception&) {
    return notJSON(Error("json: ungültiger inhalt"));
  }
  if (envelope.is_null()) return {};
  if (!envelope.is_object()) {
    return notJSON(Error(std::string("json: ein objekt wurde erwartet, gefunden: ") + envelope.type_name()));
  }
  auto data = envelope.find("data");
  if (data == envelope.end() || data->is_null()) return {};
  Status decoded;
  try {
    decoded = (*target)(*data);
  } catch (const nlohmann::json::exception& ex) {
    decoded = Fail(std::string("json: ") + ex.what());
  }
  if (!decoded) {
    return Fail(Wrap(decoded.error(), "die nutzlast von {} hatte eine unerwartete gestalt: %w", path));
  }
  return {};
}

}  // namespace holdrim::proxmox
