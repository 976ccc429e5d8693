// The S3 calls on the pooled exchanges of transfer.cpp: each call builds its request, signs every attempt
// anew (the date is part of the signature), paces it, and retries what is worth retrying.
#include "platform/objectstore/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <random>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/crypto/hash.h"
#include "platform/objectstore/internal/pacer.h"
#include "platform/objectstore/internal/sigv4.h"
#include "platform/objectstore/internal/transfer.h"
#include "platform/objectstore/internal/xml.h"
#include "platform/tls/pinning.h"

namespace holdrim::objectstore {

namespace {

constexpr int kDefaultMaximumRetries = 8;
constexpr auto kDefaultRetryBase = std::chrono::milliseconds(250);
constexpr auto kMaxRetryWait = std::chrono::seconds(30);
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);
constexpr auto kDefaultStallTimeout = std::chrono::seconds(60);
constexpr auto kRefusalWarningInterval = std::chrono::seconds(30);
constexpr uint64_t kMaxListBytes = 16 << 20;
constexpr uint64_t kMaxDocumentBytes = 1 << 20;
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxDeleteBatch = 1000;
constexpr std::string_view kXmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

enum class Op { Put, Get, Head, Delete, List, Other };
constexpr size_t kOps = 6;

std::span<const std::byte> bytesOf(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string stripQuotes(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// Content-MD5: what S3 asks for beside object lock settings and multi-object deletes.
std::string contentMD5(std::span<const std::byte> body) {
  std::array<std::byte, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_md5(),
             nullptr);
  return Base64Encode(std::span<const std::byte>(digest.data(), len));
}

// Retention dates go out in whole seconds: rounded up, so a retention never ends before the asked instant.
std::string retentionDate(TimePoint t) {
  if (t.Nanoseconds() != 0) t = TimePoint::FromUnix(t.UnixSeconds() + 1);
  return FormatRFC3339(t);
}

// Decodes a key of a listing with encoding-type=url: "%XX" a byte, "+" a blank.
std::string urlDecode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keys are file-like paths, so that a copy of the bucket with any sync tool is a directory tree and back:
// no empty, "." or ".." segment, no control character, valid UTF-8.
std::optional<std::string> keyProblem(std::string_view key, size_t prefixBytes) {
  if (key.empty()) return "er ist leer";
  if (!IsValidUTF8(key)) return "er ist kein gültiges utf-8";
  if (key.size() + prefixBytes > kMaxKeyBytes)
    return fmt::format("er ist mit dem präfix länger als {} bytes", kMaxKeyBytes);
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return "er hat einen leeren abschnitt, \".\" oder \"..\"";
    }
    start = end + 1;
  }
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "er enthält steuerzeichen";
  }
  return std::nullopt;
}

bool printableASCII(std::string_view s, std::string_view forbidden) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && forbidden.find(c) == std::string_view::npos;
  });
}

bool validRegion(std::string_view r) {
  return !r.empty() && r.size() <= 64 && std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isLowerHex(std::string_view s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One S3 request as the calls describe it; signed and sent by perform.
struct Call {
  Op op = Op::Other;
  std::string method;
  std::string key;  // the full object key; empty for a request on the bucket
  sigv4::Pairs query;
  sigv4::Pairs headers;  // besides host, x-amz-date, x-amz-content-sha256 and the token; all signed
  std::span<const std::byte> body;
  std::string payloadHash;  // empty: that of an empty body
  uint64_t maxResponseBytes = kMaxDocumentBytes;
  // Sent with If-Match: a 412 means the object changed (ErrChanged), not that it exists.
  bool ifMatch = false;
};

// The outcome of perform beyond the answer: whether an attempt before the last may have reached the store.
struct Attempts {
  bool earlierReached = false;
};

}  // namespace

struct Client::Impl {
  Impl(TransportOptions transport, int inFlight, double rate)
      : connections(std::move(transport), inFlight), pacer(rate) {}

  Location location;
  Credentials credentials;
  std::string region;
  Connections connections;
  RequestPacer pacer;
  int maximumRetries = kDefaultMaximumRetries;
  Duration retryBase = kDefaultRetryBase;
  logging::LoggerPtr logger;
  const RetryWait* retryWait = nullptr;

  std::array<std::atomic<uint64_t>, kOps> counts{};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> lastRefusalWarning{0};  // steady clock, nanoseconds

  std::mutex rngMu;
  std::mt19937_64 rng{std::random_device{}()};

  std::string resource(const std::string& key) const {
    return key.empty() ? location.Bucket : location.Bucket + "/" + key;
  }

  Status checkKey(std::string_view key) const {
    const size_t prefixBytes = location.Prefix.empty() ? 0 : location.Prefix.size() + 1;
    if (auto problem = keyProblem(key, prefixBytes)) {
      return Fail(fmt::format("der objektname {} ist unzulässig: {}", Quote(key), *problem));
    }
    return {};
  }

  // The wait before attempt `attempt` (1, 2, ...): the base doubled each time up to 30 s, the upper half
  // of it at random, so that callers refused together do not come back together.
  Duration backoff(int attempt) {
    const auto full =
        std::min<Duration>(kMaxRetryWait, retryBase * (int64_t{1} << std::min(attempt - 1, 20)));
    std::uniform_int_distribution<int64_t> half(0, full.count() / 2);
    std::lock_guard lock(rngMu);
    return Duration(full.count() - full.count() / 2 + half(rng));
  }

  Error s3Error(const Call& call, const HttpResponse& r) const {
    S3Error e;
    e.Method = call.method;
    e.Resource = resource(call.key);
    e.StatusCode = static_cast<int>(r.status);
    e.RequestID = r.header("x-amz-request-id");
    const std::string_view body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    if (TrimSpace(body).starts_with('<')) {
      if (auto doc = xml::Parse(body); doc && doc->name == "Error") {
        e.Code = doc->childText("Code");
        e.Message = std::string(TrimSpace(doc->childText("Message")));
        if (auto id = doc->childText("RequestId"); !id.empty()) e.RequestID = id;
      }
    }
    if (e.Code.empty() && e.Message.empty()) e.Message = std::string(TrimSpace(r.reason));
    std::vector<Error> causes;
    if (e.StatusCode == 404 &&
        (e.Code == "NoSuchKey" || e.Code == "NoSuchVersion" || (e.Code.empty() && !call.key.empty()))) {
      if (e.Code.empty()) e.Code = "NotFound";
      causes.push_back(ErrNotFound);
    }
    if (e.StatusCode == 412) causes.push_back(call.ifMatch ? ErrChanged : ErrAlreadyExists);
    if (e.StatusCode == 409 && e.Code == "BucketAlreadyOwnedByYou") causes.push_back(ErrAlreadyExists);
    return MakeTypedError(std::move(e), std::move(causes));
  }

  void noteRefusal(const S3Error& e, Duration wait) {
    refused.fetch_add(1, std::memory_order_relaxed);
    pacer.Refused(wait);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = lastRefusalWarning.load();
    if (now - last >= std::chrono::nanoseconds(kRefusalWarningInterval).count() &&
        lastRefusalWarning.compare_exchange_strong(last, now)) {
      logger->Warn(
          "der objektspeicher weist anfragen ab; alle anfragen warten und werden langsamer",
          {logging::A("status", e.StatusCode), logging::A("code", e.Code), logging::A("wartezeit", wait)});
    }
  }

  // Signs and sends the call, retrying what is worth retrying. A 2xx answer comes back; every other
  // answer as its S3Error (typed, with ErrNotFound or ErrAlreadyExists as cause where they apply).
  Result<HttpResponse> perform(const Context& ctx, const Call& call, Attempts* attempts = nullptr) {
    const std::string canonicalURI = "/" + sigv4::UriEncode(location.Bucket, false) +
                                     (call.key.empty() ? "" : "/" + sigv4::UriEncode(call.key, true));
    const std::string payloadHash =
        call.payloadHash.empty() ? std::string(sigv4::kEmptyPayloadHash) : call.payloadHash;
    const int total = maximumRetries + 1;
    std::optional<Error> last;
    Duration nextWait{0};
    bool reached = false;
    for (int attempt = 0; attempt < total; ++attempt) {
      if (attempt > 0) {
        Status waited = (retryWait && *retryWait) ? (*retryWait)(ctx, nextWait) : ctx.Wait(nextWait);
        if (!waited) {
          if (auto err = ctx.Err()) return Fail(*err);
          return Fail(waited.error());
        }
        retries.fetch_add(1, std::memory_order_relaxed);
        logger->Debug("anfrage wird wiederholt",
                      {logging::A("methode", call.method), logging::A("objekt", resource(call.key)),
                       logging::A("versuch", attempt + 1), logging::A("grund", *last)});
      }
      if (auto st = pacer.Acquire(ctx); !st) return Fail(ctx.Err() ? *ctx.Err() : st.error());
      if (attempts) attempts->earlierReached = reached;

      const std::string amzDate = sigv4::AmzDate(Now().UnixSeconds());
      sigv4::Request toSign;
      toSign.method = call.method;
      toSign.canonicalURI = canonicalURI;
      toSign.query = call.query;
      toSign.payloadHash = payloadHash;
      toSign.headers = call.headers;
      toSign.headers.emplace_back("host", location.HostHeader());
      toSign.headers.emplace_back("x-amz-date", amzDate);
      toSign.headers.emplace_back("x-amz-content-sha256", payloadHash);
      if (!credentials.SessionToken.empty())
        toSign.headers.emplace_back("x-amz-security-token", credentials.SessionToken);
      const sigv4::Signed sig = sigv4::Sign(toSign, credentials, region, "s3", amzDate);

      HttpRequest request;
      request.method = call.method;
      request.url =
          location.Endpoint() + canonicalURI + (sig.canonicalQuery.empty() ? "" : "?" + sig.canonicalQuery);
      for (const auto& [name, value] : toSign.headers) request.headers.push_back(name + ": " + value);
      request.headers.push_back("Authorization: " + sig.authorization);
      request.body = call.body;
      request.maxResponseBytes = call.maxResponseBytes;

      counts[static_cast<size_t>(call.op)].fetch_add(1, std::memory_order_relaxed);
      Exchange ex = connections.Run(ctx, request);
      if (ex.reached) sent.fetch_add(call.body.size(), std::memory_order_relaxed);
      if (ex.failure == FailureKind::Canceled) return Fail(ctx.Err() ? *ctx.Err() : *ex.error);
      if (!ex.response) {
        if (auto err = ctx.Err()) return Fail(*err);
        if (ex.failure != FailureKind::Network) return Fail(*ex.error);
        reached = reached || ex.reached;
        last = *ex.error;
        nextWait = backoff(attempt + 1);
        continue;
      }
      HttpResponse& response = *ex.response;
      received.fetch_add(response.body.size(), std::memory_order_relaxed);
      if (response.status >= 200 && response.status <= 299) {
        pacer.Accepted();
        return std::move(response);
      }
      Error err = s3Error(call, response);
      const S3Error* e = As<S3Error>(err);
      if (!e->IsTransient()) return Fail(err);
      reached = true;
      last = err;
      nextWait = backoff(attempt + 1);
      if (const std::string after = response.header("retry-after"); !after.empty()) {
        // Seconds, or a date.
        Duration asked{0};
        if (after.find_first_not_of("0123456789") == std::string::npos) {
          asked = std::chrono::seconds(std::min<int64_t>(std::strtoll(after.c_str(), nullptr, 10), 3600));
        } else if (const time_t when = curl_getdate(after.c_str(), nullptr); when > 0) {
          asked = std::chrono::seconds(std::max<int64_t>(0, when - Now().UnixSeconds()));
        }
        nextWait = std::max(nextWait, std::min<Duration>(asked, kMaxRetryAfter));
      }
      if (e->IsRefusal()) noteRefusal(*e, nextWait);
    }
    return Fail(Wrap(*last, "die anfrage {} {} scheiterte auch nach {} versuchen: %w", call.method,
                     Quote(resource(call.key)), total));
  }
};

namespace {

sigv4::Pairs versionQuery(std::string_view versionID) {
  if (versionID.empty()) return {};
  return {{"versionId", std::string(versionID)}};
}

std::string_view textOf(const ByteBuffer& body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

Error unreadable(const Call& call, const std::string& resource, const Error& why) {
  return Wrap(why, "die antwort auf {} {} war unlesbar: %w", call.method, Quote(resource));
}

}  // namespace

Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options) {
  if (options.Location.Bucket.empty() || options.Location.Host.empty()) {
    return Fail("es wurde kein ort im objektspeicher angegeben");
  }
  const Credentials& c = options.Credentials;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return Fail(ErrIncompleteCredentials);
  // Both go into request headers: a blank, a control character or a separator would break the request.
  if (!printableASCII(c.AccessKeyID, "/,;=")) {
    return Fail("die schlüsselkennung (AWS_ACCESS_KEY_ID) enthält unzulässige zeichen");
  }
  if (!c.SessionToken.empty() && !printableASCII(c.SessionToken, "")) {
    return Fail("das sitzungstoken (AWS_SESSION_TOKEN) enthält unzulässige zeichen");
  }
  const std::string region = options.Region.empty() ? std::string(kDefaultRegion) : options.Region;
  if (!validRegion(region)) {
    return Fail(fmt::format("die region {} ist ungültig (AWS_DEFAULT_REGION)", Quote(region)));
  }
  TransportOptions transport;
  transport.secure = options.Location.Secure;
  transport.fingerprint = tls::NormalizeFingerprint(options.TLSFingerprintSHA256);
  if (!transport.fingerprint.empty() && !isLowerHex(transport.fingerprint, 64)) {
    return Fail(fmt::format("der fingerabdruck {} ist kein sha-256 aus 64 hexadezimalen ziffern",
                            Quote(options.TLSFingerprintSHA256)));
  }
  if (!options.CAFile.empty()) {
    if (::access(options.CAFile.c_str(), R_OK) != 0) {
      return Fail(Wrap(PathError("access", options.CAFile, errno), "die ca-datei ist nicht lesbar: %w"));
    }
    transport.caFile = options.CAFile;
  }
  const Duration stall =
      options.StallTimeout > Duration::zero() ? options.StallTimeout : Duration(kDefaultStallTimeout);
  transport.stallTimeout = stall;

  const int inFlight = options.MaxInFlight > 0 ? options.MaxInFlight : kDefaultMaxInFlight;
  auto client = std::shared_ptr<Client>(new Client());
  client->location_ = options.Location;
  client->impl_ = std::make_unique<Client::Impl>(std::move(transport), inFlight, options.RequestsPerSecond);
  Client::Impl& impl = *client->impl_;
  impl.location = options.Location;
  impl.credentials = c;
  impl.region = region;
  impl.maximumRetries = options.MaximumRetries > 0 ? options.MaximumRetries : kDefaultMaximumRetries;
  impl.retryBase =
      options.RetryBaseDelay > Duration::zero() ? options.RetryBaseDelay : Duration(kDefaultRetryBase);
  impl.logger = logging::WithComponent(logger ? logger : logging::Discard(), "objectstore");
  impl.retryWait = &client->retryWait_;
  return client;
}

Client::~Client() = default;

int Client::maxInFlight() const {
  return impl_->connections.maxInFlight();
}

void Client::closeIdleConnections() const {
  impl_->connections.CloseIdle();
}

void Client::setTransferObserverForTesting(std::function<void(uint64_t, uint64_t)> observer) {
  impl_->connections.SetObserverForTesting(std::move(observer));
}

RequestCounts Client::Counts() const {
  const Impl& i = *impl_;
  RequestCounts c;
  c.Put = i.counts[static_cast<size_t>(Op::Put)].load();
  c.Get = i.counts[static_cast<size_t>(Op::Get)].load();
  c.Head = i.counts[static_cast<size_t>(Op::Head)].load();
  c.Delete = i.counts[static_cast<size_t>(Op::Delete)].load();
  c.List = i.counts[static_cast<size_t>(Op::List)].load();
  c.Other = i.counts[static_cast<size_t>(Op::Other)].load();
  c.Retries = i.retries.load();
  c.Refused = i.refused.load();
  c.BytesSent = i.sent.load();
  c.BytesReceived = i.received.load();
  return c;
}

Result<PutResult> Client::Put(const Context& ctx, std::string_view key, std::span<const std::byte> body,
                              const PutOptions& options) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  const std::string full = location_.ObjectKey(key);
  if (body.size() > kMaxPutBytes) {
    return Fail(
        fmt::format("das objekt {} ist mit {} bytes grösser als die {} bytes, die ein PUT tragen kann",
                    Quote(impl_->resource(full)), body.size(), kMaxPutBytes));
  }
  Call call;
  call.op = Op::Put;
  call.method = "PUT";
  call.key = full;
  call.body = body;
  call.payloadHash = options.ContentSHA256.empty() ? crypto::Sha256Hex(body) : options.ContentSHA256;
  call.maxResponseBytes = kMaxDocumentBytes;
  call.headers.emplace_back("content-type", "application/octet-stream");
  if (options.IfNoneMatch) call.headers.emplace_back("if-none-match", "*");
  if (!options.IfMatch.empty()) {
    // Without quotes: radosgw compares the header's bytes with the stored ETag as they are on PUT (a
    // quoted one never matches there), while stores that want quotes strip them first.
    call.headers.emplace_back("if-match", options.IfMatch);
    call.ifMatch = true;
  }
  if (options.RetainUntil) {
    call.headers.emplace_back("content-md5", contentMD5(body));
    call.headers.emplace_back("x-amz-object-lock-mode", "COMPLIANCE");
    call.headers.emplace_back("x-amz-object-lock-retain-until-date", retentionDate(*options.RetainUntil));
  }
  Attempts attempts;
  Result<HttpResponse> r = impl_->perform(ctx, call, &attempts);
  if (!r) {
    if ((options.IfNoneMatch || !options.IfMatch.empty()) && attempts.earlierReached &&
        (Is(r.error(), ErrAlreadyExists) || Is(r.error(), ErrChanged))) {
      // An earlier attempt may have created (or replaced) the object and lost its answer: the object is
      // ours when it holds exactly our bytes.
      Call get;
      get.op = Op::Get;
      get.method = "GET";
      get.key = full;
      get.maxResponseBytes = body.size();
      Result<HttpResponse> existing = impl_->perform(ctx, get);
      if (existing && crypto::Sha256Hex(existing->body) == call.payloadHash) {
        return PutResult{stripQuotes(existing->header("etag")), existing->header("x-amz-version-id")};
      }
    }
    return Fail(r.error());
  }
  return PutResult{stripQuotes(r->header("etag")), r->header("x-amz-version-id")};
}

Result<ByteBuffer> Client::Get(const Context& ctx, std::string_view key,
                               std::optional<ByteRange> range) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  if (range && range->Length && *range->Length == 0) return ByteBuffer();
  Call call;
  call.op = Op::Get;
  call.method = "GET";
  call.key = location_.ObjectKey(key);
  call.maxResponseBytes = kMaxPutBytes;
  if (range) {
    std::string value = fmt::format("bytes={}-", range->Offset);
    if (range->Length) {
      value += std::to_string(range->Offset + *range->Length - 1);
      call.maxResponseBytes = *range->Length;
    }
    call.headers.emplace_back("range", std::move(value));
  }
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) return Fail(r.error());
  if (range && r->status == 200) {
    // The store sent the whole object instead of the range: the range is cut out here.
    ByteBuffer& all = r->body;
    const uint64_t from = std::min<uint64_t>(range->Offset, all.size());
    const uint64_t to = range->Length ? std::min<uint64_t>(all.size(), from + *range->Length) : all.size();
    return ByteBuffer(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to));
  }
  return std::move(r->body);
}

Result<GetResult> Client::GetObject(const Context& ctx, std::string_view key,
                                    const GetOptions& options) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  const std::optional<ByteRange>& range = options.Range;
  Call call;
  call.op = Op::Get;
  call.method = "GET";
  call.key = location_.ObjectKey(key);
  call.query = versionQuery(options.VersionID);
  call.maxResponseBytes = kMaxPutBytes;
  if (range) {
    std::string value = fmt::format("bytes={}-", range->Offset);
    if (range->Length) {
      if (*range->Length == 0) {
        // Nothing of it is wanted; only what the object is.
        auto head = Head(ctx, key);
        if (!head) return Fail(head.error());
        GetResult out;
        out.ETag = head->ETag;
        out.VersionID = head->VersionID;
        out.ObjectSize = head->Size;
        return out;
      }
      value += std::to_string(range->Offset + *range->Length - 1);
      call.maxResponseBytes = *range->Length;
    }
    call.headers.emplace_back("range", std::move(value));
  }
  if (!options.IfMatch.empty()) {
    call.headers.emplace_back("if-match", options.IfMatch);  // as on PUT
    call.ifMatch = true;
  }
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) {
    const S3Error* e = As<S3Error>(r.error());
    if (range && e && e->StatusCode == 416) {
      // The range begins at or beyond the end: no bytes, and the size from the answer.
      GetResult out;
      auto head = Head(ctx, key);
      if (!head) return Fail(head.error());
      if (!options.IfMatch.empty() && head->ETag != options.IfMatch) {
        return Fail(Wrap(ErrChanged, "%w: {}", Quote(impl_->resource(call.key))));
      }
      out.ETag = head->ETag;
      out.VersionID = head->VersionID;
      out.ObjectSize = head->Size;
      return out;
    }
    return Fail(r.error());
  }
  GetResult out;
  out.ETag = stripQuotes(r->header("etag"));
  out.VersionID = r->header("x-amz-version-id");
  if (r->status == 206) {
    // "bytes a-b/total"
    const std::string contentRange = r->header("content-range");
    const size_t slash = contentRange.rfind('/');
    if (slash != std::string::npos)
      out.ObjectSize = std::strtoull(contentRange.c_str() + slash + 1, nullptr, 10);
    out.Body = std::move(r->body);
    return out;
  }
  out.ObjectSize = r->body.size();
  if (range) {
    // The store sent the whole object instead of the range: the range is cut out here.
    ByteBuffer& all = r->body;
    const uint64_t from = std::min<uint64_t>(range->Offset, all.size());
    const uint64_t to = range->Length ? std::min<uint64_t>(all.size(), from + *range->Length) : all.size();
    out.Body =
        ByteBuffer(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to));
    return out;
  }
  out.Body = std::move(r->body);
  return out;
}

Result<ObjectInfo> Client::Head(const Context& ctx, std::string_view key) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  Call call;
  call.op = Op::Head;
  call.method = "HEAD";
  call.key = location_.ObjectKey(key);
  call.maxResponseBytes = 0;
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) return Fail(r.error());
  ObjectInfo info;
  info.Key = std::string(key);
  info.Size = std::strtoull(r->header("content-length").c_str(), nullptr, 10);
  info.ETag = stripQuotes(r->header("etag"));
  info.VersionID = r->header("x-amz-version-id");
  if (const std::string modified = r->header("last-modified"); !modified.empty()) {
    if (const time_t t = curl_getdate(modified.c_str(), nullptr); t > 0)
      info.LastModified = TimePoint::FromUnix(t);
  }
  if (const std::string date = r->header("date"); !date.empty()) {
    if (const time_t t = curl_getdate(date.c_str(), nullptr); t > 0) info.ServerTime = TimePoint::FromUnix(t);
  }
  info.RetentionMode = r->header("x-amz-object-lock-mode");
  if (const std::string until = r->header("x-amz-object-lock-retain-until-date"); !until.empty()) {
    if (auto t = ParseRFC3339(until)) {
      info.RetainUntil = *t;
    } else if (const time_t t2 = curl_getdate(until.c_str(), nullptr); t2 > 0) {
      info.RetainUntil = TimePoint::FromUnix(t2);
    }
  }
  return info;
}

Status Client::Delete(const Context& ctx, std::string_view key, std::string_view versionID) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  Call call;
  call.op = Op::Delete;
  call.method = "DELETE";
  call.key = location_.ObjectKey(key);
  call.query = versionQuery(versionID);
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r && !Is(r.error(), ErrNotFound)) return Fail(r.error());
  return {};
}

Result<std::vector<DeleteFailure>> Client::DeleteMany(const Context& ctx,
                                                      std::span<const std::string> keys) const {
  std::vector<DeleteFailure> failures;
  const std::string strip = location_.Prefix.empty() ? "" : location_.Prefix + "/";
  for (size_t at = 0; at < keys.size(); at += kMaxDeleteBatch) {
    const auto batch = keys.subspan(at, std::min(kMaxDeleteBatch, keys.size() - at));
    std::string doc = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete xmlns=\"{}\"><Quiet>true</Quiet>", kXmlNamespace);
    for (const std::string& key : batch) {
      if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
      doc += "<Object><Key>" + xml::Escape(location_.ObjectKey(key)) + "</Key></Object>";
    }
    doc += "</Delete>";
    Call call;
    call.op = Op::Delete;
    call.method = "POST";
    call.query = {{"delete", ""}};
    call.body = bytesOf(doc);
    call.payloadHash = crypto::Sha256Hex(doc);
    call.maxResponseBytes = kMaxListBytes;
    call.headers.emplace_back("content-md5", contentMD5(call.body));
    call.headers.emplace_back("content-type", "application/xml");
    Result<HttpResponse> r = impl_->perform(ctx, call);
    if (!r) return Fail(r.error());
    auto result = xml::Parse(textOf(r->body));
    if (!result || result->name != "DeleteResult") {
      return Fail(
          unreadable(call, impl_->resource(""), result ? Error("xml: DeleteResult fehlt") : result.error()));
    }
    for (const xml::Element& e : result->children) {
      if (e.name != "Error") continue;
      std::string key = e.childText("Key");
      if (key.starts_with(strip)) key.erase(0, strip.size());
      failures.push_back({std::move(key), e.childText("Code"), e.childText("Message")});
    }
  }
  return failures;
}

Result<ListPage> Client::List(const Context& ctx, std::string_view prefix, std::string_view token) const {
  if (!IsValidUTF8(prefix)) return Fail(fmt::format("das präfix {} ist kein gültiges utf-8", Quote(prefix)));
  const std::string strip = location_.Prefix.empty() ? "" : location_.Prefix + "/";
  Call call;
  call.op = Op::List;
  call.method = "GET";
  call.query = {{"list-type", "2"},
                {"encoding-type", "url"},
                {"max-keys", "1000"},
                {"prefix", strip + std::string(prefix)}};
  if (!token.empty()) call.query.emplace_back("continuation-token", std::string(token));
  call.maxResponseBytes = kMaxListBytes;
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) return Fail(r.error());
  auto doc = xml::Parse(textOf(r->body));
  if (!doc || doc->name != "ListBucketResult") {
    return Fail(
        unreadable(call, impl_->resource(""), doc ? Error("xml: ListBucketResult fehlt") : doc.error()));
  }
  const bool encoded = ToLowerASCII(doc->childText("EncodingType")) == "url";
  ListPage page;
  for (const xml::Element& e : doc->children) {
    if (e.name != "Contents") continue;
    std::string key = e.childText("Key");
    if (encoded) key = urlDecode(key);
    if (!key.starts_with(strip)) continue;
    ObjectInfo info;
    info.Key = key.substr(strip.size());
    info.Size = std::strtoull(e.childText("Size").c_str(), nullptr, 10);
    info.ETag = stripQuotes(e.childText("ETag"));
    if (auto t = ParseRFC3339(e.childText("LastModified"))) info.LastModified = *t;
    page.Objects.push_back(std::move(info));
  }
  if (doc->childText("IsTruncated") == "true") {
    page.NextToken = doc->childText("NextContinuationToken");
    if (page.NextToken.empty()) {
      return Fail(unreadable(call, impl_->resource(""),
                             Error("die liste ist unvollständig, nennt aber kein NextContinuationToken")));
    }
  }
  return page;
}

Status Client::ListAll(const Context& ctx, std::string_view prefix,
                       const std::function<Status(const ObjectInfo&)>& each) const {
  std::string token;
  do {
    Result<ListPage> page = List(ctx, prefix, token);
    if (!page) return Fail(page.error());
    for (const ObjectInfo& info : page->Objects) {
      if (auto st = each(info); !st) return st;
    }
    token = std::move(page->NextToken);
  } while (!token.empty());
  return {};
}

Status Client::ListVersions(const Context& ctx, std::string_view prefix,
                            const std::function<Status(const ObjectVersion&)>& each) const {
  if (!IsValidUTF8(prefix)) return Fail(fmt::format("das präfix {} ist kein gültiges utf-8", Quote(prefix)));
  const std::string strip = location_.Prefix.empty() ? "" : location_.Prefix + "/";
  std::string keyMarker;
  std::string versionMarker;
  for (;;) {
    Call call;
    call.op = Op::List;
    call.method = "GET";
    call.query = {{"encoding-type", "url"},
                  {"max-keys", "1000"},
                  {"prefix", strip + std::string(prefix)},
                  {"versions", ""}};
    if (!keyMarker.empty()) call.query.emplace_back("key-marker", keyMarker);
    if (!versionMarker.empty()) call.query.emplace_back("version-id-marker", versionMarker);
    call.maxResponseBytes = kMaxListBytes;
    Result<HttpResponse> r = impl_->perform(ctx, call);
    if (!r) return Fail(r.error());
    auto doc = xml::Parse(textOf(r->body));
    if (!doc || doc->name != "ListVersionsResult") {
      return Fail(
          unreadable(call, impl_->resource(""), doc ? Error("xml: ListVersionsResult fehlt") : doc.error()));
    }
    const bool encoded = ToLowerASCII(doc->childText("EncodingType")) == "url";
    for (const xml::Element& e : doc->children) {
      if (e.name != "Version" && e.name != "DeleteMarker") continue;
      std::string key = e.childText("Key");
      if (encoded) key = urlDecode(key);
      if (!key.starts_with(strip)) continue;
      ObjectVersion v;
      v.Key = key.substr(strip.size());
      v.VersionID = e.childText("VersionId");
      v.IsLatest = e.childText("IsLatest") == "true";
      v.IsDeleteMarker = e.name == "DeleteMarker";
      v.Size = std::strtoull(e.childText("Size").c_str(), nullptr, 10);
      if (auto t = ParseRFC3339(e.childText("LastModified"))) v.LastModified = *t;
      if (auto st = each(v); !st) return st;
    }
    if (doc->childText("IsTruncated") != "true") return {};
    keyMarker = doc->childText("NextKeyMarker");
    versionMarker = doc->childText("NextVersionIdMarker");
    if (encoded) keyMarker = urlDecode(keyMarker);
    if (keyMarker.empty()) {
      return Fail(unreadable(call, impl_->resource(""),
                             Error("die liste ist unvollständig, nennt aber kein NextKeyMarker")));
    }
  }
}

Status Client::CreateBucket(const Context& ctx, bool objectLock) const {
  Call call;
  call.op = Op::Other;
  call.method = "PUT";
  std::string doc;
  if (impl_->region != kDefaultRegion) {
    doc = fmt::format(
        "<CreateBucketConfiguration "
        "xmlns=\"{}\"><LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        kXmlNamespace, impl_->region);
    call.body = bytesOf(doc);
    call.headers.emplace_back("content-type", "application/xml");
  }
  call.payloadHash = crypto::Sha256Hex(doc);
  if (objectLock) call.headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  Attempts attempts;
  Result<HttpResponse> r = impl_->perform(ctx, call, &attempts);
  if (!r) {
    // An earlier attempt whose answer was lost may have made it.
    if (attempts.earlierReached && Is(r.error(), ErrAlreadyExists)) return {};
    return Fail(r.error());
  }
  return {};
}

Result<bool> Client::BucketObjectLockEnabled(const Context& ctx) const {
  Call call;
  call.op = Op::Other;
  call.method = "GET";
  call.query = {{"object-lock", ""}};
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) {
    const S3Error* e = As<S3Error>(r.error());
    if (e && e->StatusCode == 404 && e->Code == "ObjectLockConfigurationNotFoundError") return false;
    return Fail(r.error());
  }
  auto doc = xml::Parse(textOf(r->body));
  if (!doc) return Fail(unreadable(call, impl_->resource(""), doc.error()));
  return doc->childText("ObjectLockEnabled") == "Enabled";
}

Result<bool> Client::BucketVersioning(const Context& ctx) const {
  Call call;
  call.op = Op::Other;
  call.method = "GET";
  call.query = {{"versioning", ""}};
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) return Fail(r.error());
  auto doc = xml::Parse(textOf(r->body));
  if (!doc) return Fail(unreadable(call, impl_->resource(""), doc.error()));
  const std::string status = doc->childText("Status");
  return status == "Enabled" || status == "Suspended";
}

Result<std::optional<Retention>> Client::GetRetention(const Context& ctx, std::string_view key,
                                                      std::string_view versionID) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  Call call;
  call.op = Op::Other;
  call.method = "GET";
  call.key = location_.ObjectKey(key);
  call.query = versionQuery(versionID);
  call.query.emplace_back("retention", "");
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) {
    const S3Error* e = As<S3Error>(r.error());
    if (e && e->StatusCode == 404 &&
        (e->Code == "NoSuchObjectLockConfiguration" || e->Code == "ObjectLockConfigurationNotFoundError")) {
      return std::optional<Retention>();
    }
    return Fail(r.error());
  }
  auto doc = xml::Parse(textOf(r->body));
  if (!doc || doc->name != "Retention") {
    return Fail(
        unreadable(call, impl_->resource(call.key), doc ? Error("xml: Retention fehlt") : doc.error()));
  }
  Retention retention;
  retention.Mode = doc->childText("Mode");
  const auto until = ParseRFC3339(doc->childText("RetainUntilDate"));
  if (!until) {
    return Fail(unreadable(call, impl_->resource(call.key),
                           Error(fmt::format("xml: RetainUntilDate {} ist kein zeitpunkt",
                                             Quote(doc->childText("RetainUntilDate"))))));
  }
  retention.RetainUntil = *until;
  return std::optional<Retention>(retention);
}

Status Client::PutRetention(const Context& ctx, std::string_view key, std::string_view versionID,
                            TimePoint until) const {
  if (auto st = impl_->checkKey(key); !st) return Fail(st.error());
  const std::string doc = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Retention xmlns=\"{}\"><Mode>COMPLIANCE</Mode>"
      "<RetainUntilDate>{}</RetainUntilDate></Retention>",
      kXmlNamespace, retentionDate(until));
  Call call;
  call.op = Op::Other;
  call.method = "PUT";
  call.key = location_.ObjectKey(key);
  call.query = versionQuery(versionID);
  call.query.emplace_back("retention", "");
  call.body = bytesOf(doc);
  call.payloadHash = crypto::Sha256Hex(doc);
  call.headers.emplace_back("content-md5", contentMD5(call.body));
  call.headers.emplace_back("content-type", "application/xml");
  Result<HttpResponse> r = impl_->perform(ctx, call);
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> Client::ConditionalWritesHonoured(const Context& ctx) const {
  std::array<std::byte, 16> random{};
  if (auto st = crypto::RandomBytes(random); !st) return Fail(st.error());
  const std::string probe = "conditional-write-probe-" + crypto::Hex(random);
  const auto notSupported = [](const Error& err) {
    const S3Error* e = As<S3Error>(err);
    return e && (e->StatusCode == 501 || e->StatusCode == 400 || e->Code == "NotImplemented");
  };
  std::vector<std::string> versions;
  bool anyUnversioned = false;
  const auto cleanUp = [&] {
    for (const std::string& v : versions) {
      if (auto st = Delete(ctx, probe, v); !st) {
        impl_->logger->Warn("das probeobjekt liess sich nicht entfernen",
                            {logging::A("objekt", impl_->resource(location_.ObjectKey(probe))),
                             logging::A("grund", st.error())});
      }
    }
    if (anyUnversioned) {
      if (auto st = Delete(ctx, probe); !st) {
        impl_->logger->Warn("das probeobjekt liess sich nicht entfernen",
                            {logging::A("objekt", impl_->resource(location_.ObjectKey(probe))),
                             logging::A("grund", st.error())});
      }
    }
  };
  PutOptions create;
  create.IfNoneMatch = true;
  Result<bool> honoured = false;
  Result<PutResult> first = Put(ctx, probe, bytesOf("1"), create);
  if (!first) {
    if (notSupported(first.error())) return false;
    return Fail(first.error());
  }
  const auto written = [&](const PutResult& put) {
    if (put.VersionID.empty()) {
      anyUnversioned = true;
    } else {
      versions.push_back(put.VersionID);
    }
  };
  written(*first);
  Result<PutResult> second = Put(ctx, probe, bytesOf("2"), create);
  if (second) {
    written(*second);
    honoured = false;
  } else if (Is(second.error(), ErrAlreadyExists)) {
    honoured = true;
  } else if (notSupported(second.error())) {
    honoured = false;
  } else {
    honoured = Fail(second.error());
  }
  if (honoured && *honoured) {
    // A replacement under an ETag the object does not have must be refused, one under its own must not.
    PutOptions stale;
    stale.IfMatch = std::string(32, '0');
    Result<PutResult> third = Put(ctx, probe, bytesOf("3"), stale);
    if (third) {
      written(*third);
      honoured = false;
    } else if (!Is(third.error(), ErrChanged)) {
      honoured = notSupported(third.error()) ? Result<bool>(false) : Result<bool>(Fail(third.error()));
    } else {
      PutOptions current;
      current.IfMatch = first->ETag;
      Result<PutResult> fourth = Put(ctx, probe, bytesOf("4"), current);
      if (fourth) {
        written(*fourth);
      } else {
        honoured = (Is(fourth.error(), ErrChanged) || notSupported(fourth.error()))
                       ? Result<bool>(false)
                       : Result<bool>(Fail(fourth.error()));
      }
    }
  }
  cleanUp();
  return honoured;
}

}  // namespace holdrim::objectstore
