// The HTTPS client of a Proxmox VE API endpoint: address and credential checks, TLS with optional pinning
// of the server certificate by the SHA-256 of its DER bytes, a small pool of reusable connections, and the
// one call operation every API operation is built on (form-encoded bodies, the answer's "data" member
// decoded by the caller, `APIError` for error statuses, retries with waits of 1, 2, 4 s for transient
// failures). A Client is immutable after construction and may be shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/logging/logging.h"

namespace holdrim::proxmox {

using Duration = std::chrono::nanoseconds;

// The zero value of every field means "absent"; NewClient applies the defaults.
struct ClientOptions {
  std::string BaseURL;               // e.g. https://pve:8006
  std::string APITokenID;            // user@realm!tokenname
  std::string APITokenSecret;        // never written into an error text or a log record
  std::string TLSFingerprintSHA256;  // hex, colons and case free
  bool InsecureSkipTLSVerify = false;
  Duration RequestTimeout{0};  // one HTTP exchange; 0 or less means 30 s
  int MaximumRetries = 0;      // retries after the first attempt; 0 or less means 3
};

extern const Error
    ErrIncompleteCredentials;  // "es wurden keine vollständigen anmeldedaten für proxmox angegeben"
extern const Error
    ErrCertificateMismatch;  // "das zertifikat des servers weicht vom hinterlegten fingerabdruck ab"

// The error of an answer with a status outside 200..299; found in a chain with As<APIError>.
struct APIError {
  int StatusCode = 0;
  std::string Message;  // the server's message, or the status line ("500 Internal Server Error")
  std::string Path;     // the call's path relative to the API root
  std::map<std::string, std::string> FieldErrors;  // per-parameter messages; empty when there are none

  // "proxmox meldete %d für %s: %s", followed by " (map[name:message ...])" when there are field errors.
  std::string Text() const;
  bool IsAuthenticationFailure() const { return StatusCode == 401 || StatusCode == 403; }
  bool IsTransient() const;
  bool IsNotFound() const { return StatusCode == 404; }
};

// Form fields of a request body: name to one or more values.
using Form = std::map<std::string, std::vector<std::string>>;

// Decodes the answer's "data" member into the caller's record. An error means the data had an unexpected
// shape; the call reports it as such and retries like any other non-API failure.
using DataDecoder = std::function<Status(const nlohmann::json& data)>;

// The wait before a retry. The program always waits on the context; tests may install a recording one.
using RetryWait = std::function<Status(const Context& ctx, Duration d)>;

// Task tracking (task.h).
struct TaskStatus;
struct TaskWaitResult;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One API call with retries. `path` is relative to the API root, begins with "/" and may carry a query;
  // it is sent exactly as given. With `form` the fields are sent form-encoded as the body; with `target`
  // the answer's "data" member is handed to it (not at all when "data" is missing or null); without one
  // the body is not decoded. Only GET is repeated after an attempt that may have reached the server; other
  // methods start work on the cluster and are repeated only when the connection failed before sending.
  Status callAPI(const Context& ctx, std::string_view method, const std::string& path, const Form* form,
                 const DataDecoder* target) const;
  Status get(const Context& ctx, const std::string& path, const DataDecoder* target) const {
    return callAPI(ctx, "GET", path, nullptr, target);
  }
  Status post(const Context& ctx, const std::string& path, const Form* form,
              const DataDecoder* target) const {
    return callAPI(ctx, "POST", path, form, target);
  }
  Status put(const Context& ctx, const std::string& path, const Form* form, const DataDecoder* target) const {
    return callAPI(ctx, "PUT", path, form, target);
  }
  Status del(const Context& ctx, const std::string& path, const DataDecoder* target) const {
    return callAPI(ctx, "DELETE", path, nullptr, target);
  }

  // Follows a task until it stops (task.h): polls its status every `pollInterval` (0 or less: 2 s) under
  // `timeLimit` (0 or less: none), shows each status to `observer` (may be empty) before judging it, and
  // reads the log excerpt of a failed task. The task itself is never touched.
  TaskWaitResult WaitForTask(const Context& ctx, const std::string& task, Duration pollInterval,
                             Duration timeLimit,
                             const std::function<void(const TaskStatus&)>& observer) const;
  // The non-blank lines of the first 25 of a task's log; no lines when the log cannot be read.
  std::vector<std::string> fetchTaskLogTail(const Context& ctx, const std::string& node,
                                            const std::string& task) const;

  // Closes the idle connections of the pool; later calls open new ones.
  void closeIdleConnections() const;

  // The trimmed base address without a trailing slash.
  const std::string& baseURL() const { return baseURL_; }

  // Replaces the retry wait (tests only; call before the client is used).
  void setRetryWaitForTesting(RetryWait wait) { retryWait_ = std::move(wait); }
  // Replaces the sleep between two task polls (tests only; call before the client is used).
  void setTaskPollWaitForTesting(RetryWait wait) { taskPollWait_ = std::move(wait); }

  // The pool of transfers behind the calls (defined with them).
  struct Pool;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options);
  Client() = default;

  // One attempt, used by callAPI alone. `reached` tells whether the request may have arrived at the
  // server: false only when the attempt surely failed before anything was sent.
  Status performSingleCall(const Context& ctx, std::string_view method, const std::string& path,
                           const Form* form, const DataDecoder* target, bool& reached) const;

  std::string baseURL_;
  std::string authorizationHeader_;
  std::string fingerprint_;  // normalised; empty when not pinned
  bool insecure_ = false;
  Duration requestTimeout_{0};
  int maximumRetries_ = 0;
  logging::LoggerPtr logger_;
  RetryWait retryWait_;
  RetryWait taskPollWait_;
  std::unique_ptr<Pool> pool_;
};

Result<std::shared_ptr<Client>> NewClient(logging::LoggerPtr logger, const ClientOptions& options);

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every other byte becomes
// "%" and two upper-case hex digits.
std::string EscapePathSegment(std::string_view segment);

// The escaped path segment of a node or storage name (`kind` says which, e.g. "knotenname"). A name that
// is empty, "." or "..", or that holds "/", is refused: as a segment it would lead to another endpoint.
// Error: "der %s %q ist unzulässig: ein name darf weder leer, \".\" oder \"..\" sein noch \"/\" enthalten".
Result<std::string> NameSegment(std::string_view kind, std::string_view name);

}  // namespace holdrim::proxmox
