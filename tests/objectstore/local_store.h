// A small S3 store in the test process, over HTTPS on 127.0.0.1 (httplib, a self-signed certificate):
// objects in memory under PUT, GET (with a byte range), HEAD, DELETE and listings (ListObjectsV2), buckets
// without versions, If-None-Match: * and If-Match honoured, the body checked against x-amz-content-sha256. A
// test steers it through a hook that may answer a request itself first (503 SlowDown, a slow answer, a
// stalled body). It does not check signatures: radosgw does that in the tests against Ceph.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace holdrim::testing {

struct StoreRequest {
  std::string method;
  std::string path;  // "/bucket/key", as sent
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// What the hook answers instead of the store.
struct StoreReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  int delayMs = 0;          // before the answer
  bool stallBody = false;   // send the head and a few bytes of the body, then nothing until the client goes
  bool thenStore = false;   // let the store do its work first, then answer (after the delay) as the store did
  bool storeFirst = false;  // let the store do its work first, then answer with this reply (an answer lost)
};

class LocalStore {
 public:
  LocalStore();
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  int port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // s3://127.0.0.1:PORT/bucket[/prefix]
  std::string location(const std::string& bucketAndPrefix) const;

  // Sees every request first; a reply answers it, nullopt lets the store answer.
  void setHook(std::function<std::optional<StoreReply>(const StoreRequest&)> hook);

  std::vector<StoreRequest> requests() const;
  size_t count(const std::string& method) const;
  // The most exchanges that were in the store at one time.
  int peakInFlight() const { return peak_.load(); }
  std::optional<std::string> object(const std::string& path) const;
  // Plays a store that takes If-None-Match: * for nothing and overwrites.
  void ignoreConditionalWrites() { ignoreConditions_ = true; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string fingerprint_;
  std::atomic<int> peak_{0};
  std::atomic<bool> ignoreConditions_{false};
};

}  // namespace holdrim::testing
