/*
 * Runs a TLS server on the loopback address in a thread of its own and answers from routes that
 * tests may add or replace while it runs. The constructor makes the certificate, hashes it, binds
 * a port and returns once the accept loop runs. Each request then passes through Impl::handle,
 * which records it, picks an exact route before a prefix route, and builds the answer after
 * releasing the lock. One mutex guards both route maps and the record, since tests and server
 * threads use them at the same time. The destructor stops the loop and joins the thread before the
 * shared state goes away.
 */
#include "providers/proxmox_test_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace holdrim::testing {

namespace {

// The high half of each byte comes first, so 0x4f becomes "4f". The bytes must be unsigned, or the
// shift could give a negative index.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// A P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
void makeCertificate(EVP_PKEY** keyOut, X509** certOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which the extension added below
  // requires.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4711);
  // The validity starts an hour in the past, so a small difference between clocks does not make
  // the certificate invalid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // An address is checked against an IP entry of the alternative names. X509_add_ext stores a
  // copy, so the extension is freed here.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it. On success both objects belong to the caller.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  *keyOut = key;
  *certOut = cert;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form body: "+" is a blank, "%XX" a byte.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Example: "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits
      // after it, as in "50%" or "%4", is kept as it stands.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A repeated name keeps all its values, which is why the result is a multimap. "a=1&&b" gives a
// with "1" and b with an empty value; the empty piece between the separators is skipped.
std::multimap<std::string, std::string> parseForm(std::string_view body) {
  std::multimap<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // The split comes before the decoding, so an encoded "=" or "&" inside a value does not cut
      // it.
      fields.emplace(formDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

// The text goes in unparsed, so it must be valid JSON by itself: a string answer brings its own
// quotes, and an empty one is passed as "null".
Reply Data(const std::string& dataJson) {
  return Reply{200, "{\"data\":" + dataJson + "}"};
}

struct ProxmoxTestServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> loopEnded{false};
  mutable std::mutex mu;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>> routes;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>> prefixRoutes;  // "METHOD prefix"
  std::vector<RecordedRequest> seen;

  // Runs on the server's worker threads, possibly several at once, so everything except the locked
  // block works on local data.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.version = req.version;
    r.target = req.target;
    const std::string root = "/api2/json";
    // "/api2/json/version" becomes "/version"; a target without this root keeps its full text.
    if (r.target.rfind(root, 0) == 0) r.target = r.target.substr(root.size());
    r.authorization = req.get_header_value("Authorization");
    r.accept = req.get_header_value("Accept");
    r.contentType = req.get_header_value("Content-Type");
    r.path = r.target.substr(0, r.target.find('?'));
    r.body = req.body;
    if (r.contentType.rfind("application/x-www-form-urlencoded", 0) == 0) r.form = parseForm(r.body);
    r.remotePort = req.remote_port;
    std::function<Reply(const RecordedRequest&)> fn;
    {
      std::lock_guard lock(mu);
      // The request is recorded before it is answered, even when no route matches. A test can
      // therefore count a call whose client gave up waiting.
      seen.push_back(r);
      const std::string key = r.method + " " + r.target;
      auto it = routes.find(key);
      if (it != routes.end()) {
        // The handler is copied out so that it can run without the lock. It may then call back
        // into the server object, and a delayed reply does not hold up other requests.
        fn = it->second;
      } else {
        size_t longest = 0;
        for (const auto& [prefix, handler] : prefixRoutes) {
          if (key.rfind(prefix, 0) == 0 && prefix.size() > longest) {
            longest = prefix.size();
            fn = handler;
          }
        }
      }
    }
    Reply reply = fn ? fn(r) : Reply{404, "{\"data\":null}"};
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    res.status = reply.status;
    res.set_content(reply.body, "application/json;charset=UTF-8");
  }
};

ProxmoxTestServer::ProxmoxTestServer() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  makeCertificate(&key, &cert);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
  // with OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  fingerprint_ = hex(digest, sizeof digest);

  impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references, so the local ones can be dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!impl_->server->is_valid()) throw std::runtime_error("https server could not be set up");
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // A reply's head and body leave in separate writes; without this, Nagle's algorithm holds the body back
  // until the client's delayed acknowledgement, some 40 ms per request.
  impl_->server->set_tcp_nodelay(true);
  // The library's patterns accept every path; the choice by target is made in handle.
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("https server could not bind");
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    // Ends the constructor's wait even if the loop has already returned, for instance after a
    // failure, before it was seen running.
    impl->loopEnded = true;
  });
  // The socket is bound and listening, so connections already wait in the backlog. The accept loop must
  // be running before the constructor returns all the same: the server's stop() does nothing to a loop
  // that has not started yet, and a test that never connects would then hang in the destructor.
  while (!impl_->server->is_running() && !impl_->loopEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProxmoxTestServer::~ProxmoxTestServer() {
  impl_->server->stop();
  // The thread and the handlers use a raw pointer to the Impl, so the join must come before its
  // members are destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ProxmoxTestServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void ProxmoxTestServer::on(const std::string& method, const std::string& target, std::vector<Reply> replies) {
  // handle copies the function for each request, so list and position sit behind shared pointers;
  // otherwise every copy would start again at the first reply. The separate mutex is needed
  // because handlers run outside the server's lock.
  auto state = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<size_t>(0);
  on(method, target, [state, next](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    const auto& list = state->second;
    // With two replies the calls take index 0, 1, 1 and so on. The list must not be empty, since
    // size() - 1 would wrap around.
    const Reply r = list[std::min(*next, list.size() - 1)];
    ++*next;
    return r;
  });
}

void ProxmoxTestServer::on(const std::string& method, const std::string& target,
                           std::function<Reply(const RecordedRequest&)> fn) {
  std::lock_guard lock(impl_->mu);
  // A second call for the same method and target replaces the route, and a new reply list starts
  // at its first entry.
  impl_->routes[method + " " + target] = std::move(fn);
}

void ProxmoxTestServer::onPrefix(const std::string& method, const std::string& prefix,
                                 std::function<Reply(const RecordedRequest&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixRoutes[method + " " + prefix] = std::move(fn);
}

std::vector<RecordedRequest> ProxmoxTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

size_t ProxmoxTestServer::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->seen) n += (r.method == method && r.target == target) ? 1 : 0;
  return n;
}

std::vector<RecordedRequest> ProxmoxTestServer::requests(const std::string& method,
                                                         const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

}  // namespace holdrim::testing

#if defined(__SANITIZE_THREAD__)
// The server library comes uninstrumented from the distribution; ThreadSanitizer cannot see its own
// synchronisation and reports races inside it. The code under test is instrumented and stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif
