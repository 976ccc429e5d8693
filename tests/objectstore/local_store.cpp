#include "objectstore/local_store.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "common/text.h"
#include "objectstore/test_certificate.h"
#include "platform/crypto/hash.h"

#if defined(__SANITIZE_THREAD__)
// httplib comes as Debian's shared library, built without ThreadSanitizer. Its function-local static
// regular expressions are made by the first worker thread that needs them; a later worker takes the
// fast path of the initialisation guard inside that library, which ThreadSanitizer cannot see, and then
// reports the expression's bytes as raced. Only the accesses the library makes itself are let through;
// our handlers and the client keep their checks.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace holdrim::testing {

namespace {

std::string errorBody(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>local-1</RequestId></Error>";
}

}  // namespace

struct LocalStore::Impl {
  std::string directory;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> loopEnded{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};
  std::atomic<int>* peak = nullptr;
  std::atomic<bool>* ignoreConditions = nullptr;
  mutable std::mutex mu;
  std::function<std::optional<StoreReply>(const StoreRequest&)> hook;
  std::vector<StoreRequest> seen;
  std::map<std::string, std::string> objects;

  // The store's own answer.
  StoreReply store(const StoreRequest& r) {
    std::lock_guard lock(mu);
    StoreReply reply;
    if (r.method == "PUT") {
      if (auto it = r.headers.find("x-amz-content-sha256");
          it != r.headers.end() && it->second != crypto::Sha256Hex(r.body)) {
        return {400, errorBody("XAmzContentSHA256Mismatch",
                               "The provided 'x-amz-content-sha256' header does not match")};
      }
      if (r.headers.count("if-none-match") && objects.count(r.path) && !*ignoreConditions) {
        return {412, errorBody("PreconditionFailed",
                               "At least one of the pre-conditions you specified did not hold")};
      }
      if (auto m = r.headers.find("if-match"); m != r.headers.end() && !*ignoreConditions) {
        auto existing = objects.find(r.path);
        if (existing == objects.end() || etagOf(existing->second) != unquoted(m->second)) {
          return {412, errorBody("PreconditionFailed",
                                 "At least one of the pre-conditions you specified did not hold")};
        }
      }
      objects[r.path] = r.body;
      reply.headers["ETag"] = "\"" + etagOf(r.body) + "\"";
      return reply;
    }
    if (r.method == "GET" && r.query.count("list-type")) return list(r);
    if (r.method == "GET" && r.query.count("versioning")) {
      reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VersioningConfiguration/>";
      return reply;
    }
    auto it = objects.find(r.path);
    if (r.method == "DELETE") {
      if (it != objects.end()) objects.erase(it);
      reply.status = 204;
      return reply;
    }
    if (it == objects.end())
      return {404, r.method == "HEAD" ? "" : errorBody("NoSuchKey", "The specified key does not exist.")};
    if (auto m = r.headers.find("if-match");
        m != r.headers.end() && etagOf(it->second) != unquoted(m->second)) {
      return {412, errorBody("PreconditionFailed",
                             "At least one of the pre-conditions you specified did not hold")};
    }
    reply.body = it->second;
    reply.headers["ETag"] = "\"" + etagOf(it->second) + "\"";
    return reply;
  }

  static std::string unquoted(const std::string& etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
  }
  static std::string etagOf(const std::string& body) { return crypto::Sha256Hex(body).substr(0, 32); }

  // ListObjectsV2 of the keys below a prefix ("/bucket/" + prefix), up to max-keys a page.
  StoreReply list(const StoreRequest& r) {
    const std::string bucket = r.path.size() > 1 ? r.path.substr(1) : "";
    const std::string base = "/" + bucket + "/";
    const auto get = [&](const std::string& name) {
      auto it = r.query.find(name);
      return it == r.query.end() ? std::string() : it->second;
    };
    const std::string prefix = get("prefix");
    const std::string after = get("continuation-token");
    const size_t max = get("max-keys").empty() ? 1000 : std::stoul(get("max-keys"));
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    size_t n = 0;
    std::string last;
    bool truncated = false;
    for (auto it = objects.lower_bound(base + prefix); it != objects.end(); ++it) {
      if (!it->first.starts_with(base + prefix)) break;
      const std::string key = it->first.substr(base.size());
      if (!after.empty() && key <= after) continue;
      if (n == max) {
        truncated = true;
        break;
      }
      body += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(it->second.size()) +
              "</Size><ETag>&quot;" + etagOf(it->second) +
              "&quot;</ETag><LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents>";
      last = key;
      ++n;
    }
    body += truncated
                ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + last + "</NextContinuationToken>"
                : std::string("<IsTruncated>false</IsTruncated>");
    body += "</ListBucketResult>";
    StoreReply reply;
    reply.body = std::move(body);
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const int now = ++inFlight;
    for (int p = peak->load(); now > p && !peak->compare_exchange_weak(p, now);) {
    }
    StoreRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query[k] = v;
    for (const auto& [k, v] : req.headers) r.headers[ToLowerASCII(k)] = v;
    r.body = req.body;
    std::function<std::optional<StoreReply>(const StoreRequest&)> h;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      h = hook;
    }
    std::optional<StoreReply> reply = h ? h(r) : std::nullopt;
    if (reply && reply->storeFirst) (void)store(r);
    if (reply && reply->thenStore) {
      const int delay = reply->delayMs;
      reply = store(r);
      reply->delayMs = delay;
    }
    if (!reply) reply = store(r);
    if (reply->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply->delayMs));
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (reply->stallBody) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("xxxxxxxx", 8);
                                 // Nothing more until the store stops (the server's own stop waits for this
                                 // handler).
                                 while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return false;
                               });
    } else if (req.method == "GET" && reply->status == 200 && req.has_header("Range")) {
      // "bytes=a-b" or "bytes=a-"
      const std::string range = req.get_header_value("Range");
      const size_t dash = range.find('-');
      const size_t from = std::stoull(range.substr(6, dash - 6));
      size_t to = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) + 1 : reply->body.size();
      to = std::min(to, reply->body.size());
      if (from >= reply->body.size()) {
        res.status = 416;
        res.set_content(errorBody("InvalidRange", "The requested range is not satisfiable"),
                        "application/xml");
        --inFlight;
        return;
      }
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                          std::to_string(reply->body.size()));
      res.status = 206;
      res.set_content(reply->body.substr(std::min(from, to), to - std::min(from, to)),
                      "application/octet-stream");
    } else {
      res.set_content(reply->body, reply->status >= 300 ? "application/xml" : "application/octet-stream");
    }
    --inFlight;
  }
};

LocalStore::LocalStore() : impl_(std::make_unique<Impl>()) {
  impl_->peak = &peak_;
  impl_->ignoreConditions = &ignoreConditions_;
  char pattern[] = "/tmp/holdrim-localstore-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->directory = pattern;
  std::string error;
  auto certificate = MakeTestCertificate(impl_->directory, &error);
  if (!certificate) throw std::runtime_error(error);
  fingerprint_ = certificate->Fingerprint;
  impl_->server = std::make_unique<httplib::SSLServer>(certificate->CertificatePath.c_str(),
                                                       certificate->KeyPath.c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("https server could not be set up");
  impl_->server->set_tcp_nodelay(true);
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server->Get(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Delete(".*", handler);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("https server could not bind");
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->loopEnded = true;
  });
  while (!impl_->server->is_running() && !impl_->loopEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalStore::~LocalStore() {
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->directory, ec);
}

std::string LocalStore::location(const std::string& bucketAndPrefix) const {
  return "s3://127.0.0.1:" + std::to_string(port_) + "/" + bucketAndPrefix;
}

void LocalStore::setHook(std::function<std::optional<StoreReply>(const StoreRequest&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

std::vector<StoreRequest> LocalStore::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

size_t LocalStore::count(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->seen) n += r.method == method;
  return n;
}

std::optional<std::string> LocalStore::object(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

}  // namespace holdrim::testing
