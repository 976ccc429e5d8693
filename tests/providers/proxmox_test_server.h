// A real HTTPS server on 127.0.0.1 for the Proxmox client's tests: a self-signed certificate made when the
// server starts, answers per method and target (the path below /api2/json with its query) taken from
// fixtures in order (the last one repeats), and a record of every request it saw.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace holdrim::testing {

struct Reply {
  int status = 200;
  std::string body;
  int delayMs = 0;  // the handler sleeps this long before answering
};

// {"data": <data>} with status 200.
Reply Data(const std::string& dataJson);

struct RecordedRequest {
  std::string method;
  std::string version;  // "HTTP/1.1"
  std::string target;   // below /api2/json, query included, escapes kept as sent
  std::string path;     // the target without its query
  std::string authorization;
  std::string accept;
  std::string contentType;
  std::string body;
  // The body's fields when it was sent form-encoded, names and values decoded.
  std::multimap<std::string, std::string> form;
  int remotePort = 0;
};

class ProxmoxTestServer {
 public:
  ProxmoxTestServer();
  ~ProxmoxTestServer();
  ProxmoxTestServer(const ProxmoxTestServer&) = delete;
  ProxmoxTestServer& operator=(const ProxmoxTestServer&) = delete;

  std::string url() const;  // https://127.0.0.1:PORT
  int port() const { return port_; }
  // Lower-case hex SHA-256 of the certificate's DER bytes.
  const std::string& fingerprint() const { return fingerprint_; }

  void on(const std::string& method, const std::string& target, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& target,
          std::function<Reply(const RecordedRequest&)> fn);
  // Answers every request of this method whose target begins with `prefix` and that has no route of its
  // own; the longest matching prefix wins.
  void onPrefix(const std::string& method, const std::string& prefix,
                std::function<Reply(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> requests() const;
  size_t count(const std::string& method, const std::string& target) const;
  // The requests with this method and target, in the order they arrived.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& target) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string fingerprint_;
};

}  // namespace holdrim::testing
