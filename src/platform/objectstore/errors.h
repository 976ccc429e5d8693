// The errors of the object storage client: fixed errors that callers test for with Is, and `S3Error`, the
// store's answer with an error status, found with As<S3Error>. Texts speak to an operator: what the store
// refused and, for the usual codes, what to check.
#pragma once

#include <string>

#include "common/error.h"

namespace holdrim::objectstore {

extern const Error ErrNotFound;       // "das objekt gibt es im objektspeicher nicht"
extern const Error ErrAlreadyExists;  // "das objekt gibt es im objektspeicher schon"
// "das objekt wurde inzwischen verändert": a conditional request (If-Match) found another version.
extern const Error ErrChanged;
// "das zertifikat des servers weicht vom hinterlegten fingerabdruck ab"
extern const Error ErrCertificateMismatch;
// "der objektspeicher beachtet bedingte schreibvorgänge (If-None-Match: *) nicht: zwei schreiber könnten
// dasselbe objekt anlegen, ohne es zu bemerken"
extern const Error ErrConditionalWritesIgnored;

// An answer with a status outside 200..299. Its text: "der objektspeicher meldete %d %s für %s %s: %s"
// (status, code, method, bucket and key, explanation); the explanation is ours for the usual codes and the
// store's own message (quoted) otherwise.
struct S3Error {
  std::string Method;    // "PUT"
  std::string Resource;  // "bucket/key" or "bucket"
  int StatusCode = 0;
  std::string Code;     // the S3 error code ("SignatureDoesNotMatch"); from the status when the body has none
  std::string Message;  // the store's message; may be empty
  std::string RequestID;  // the store's request id, for its operator's logs

  std::string Text() const;
  // Worth another attempt: 500, 502, 503, 504, 429, the codes SlowDown, RequestTimeout, InternalError and
  // ConditionalRequestConflict.
  bool IsTransient() const;
  // The store asks for fewer requests: 503 and 429 (SlowDown among them).
  bool IsRefusal() const;
};

}  // namespace holdrim::objectstore
