#include "platform/objectstore/errors.h"

#include <fmt/format.h>

#include <string_view>

#include "common/text.h"

namespace holdrim::objectstore {

const Error ErrNotFound("das objekt gibt es im objektspeicher nicht");
const Error ErrAlreadyExists("das objekt gibt es im objektspeicher schon");
const Error ErrChanged("das objekt wurde inzwischen verändert");
const Error ErrCertificateMismatch("das zertifikat des servers weicht vom hinterlegten fingerabdruck ab");
const Error ErrConditionalWritesIgnored(
    "der objektspeicher beachtet bedingte schreibvorgänge (If-None-Match: *) nicht: zwei schreiber könnten "
    "dasselbe objekt anlegen, ohne es zu bemerken");

namespace {

// Our explanation of the usual codes; empty for the others.
std::string_view explanation(const S3Error& e) {
  const std::string& c = e.Code;
  if (c == "SignatureDoesNotMatch") {
    return "die signatur der anfrage passt nicht; der geheime zugangsschlüssel (AWS_SECRET_ACCESS_KEY) ist "
           "falsch oder gehört nicht zur schlüsselkennung (AWS_ACCESS_KEY_ID)";
  }
  if (c == "InvalidAccessKeyId")
    return "der objektspeicher kennt die schlüsselkennung aus AWS_ACCESS_KEY_ID nicht";
  if (c == "ExpiredToken" || c == "InvalidToken" || c == "TokenRefreshRequired") {
    return "das sitzungstoken aus AWS_SESSION_TOKEN ist abgelaufen oder ungültig";
  }
  if (c == "RequestTimeTooSkewed") {
    return "die uhr dieses rechners weicht zu weit von der des objektspeichers ab; stellen Sie die uhrzeit "
           "richtig";
  }
  if (c == "AccessDenied") {
    if (e.Method == "DELETE") {
      return "der objektspeicher verweigert das löschen; dem zugangsschlüssel fehlt das recht dazu, oder "
             "eine "
             "aufbewahrungsfrist (object lock) schützt das objekt noch";
    }
    return "der objektspeicher verweigert den zugriff; dem zugangsschlüssel fehlt das recht dazu";
  }
  if (c == "NoSuchBucket") return "den bucket gibt es nicht";
  if (c == "NoSuchKey" || c == "NotFound") return "das objekt gibt es nicht";
  if (c == "PreconditionFailed") {
    return e.Method == "PUT" ? "das objekt gibt es schon, oder es wurde inzwischen verändert"
                             : "das objekt wurde inzwischen verändert";
  }
  if (c == "XAmzContentSHA256Mismatch" || c == "BadDigest") {
    return "der objektspeicher hat den inhalt verworfen: seine prüfsumme passt nicht zu den gesendeten bytes";
  }
  if (c == "SlowDown") return "der objektspeicher bittet, langsamer zu senden";
  if (c == "QuotaExceeded") return "das kontingent des benutzers im objektspeicher ist erschöpft";
  if (c == "BucketAlreadyExists") return "den bucket-namen hat schon ein anderer benutzer vergeben";
  if (c == "BucketAlreadyOwnedByYou") return "den bucket gibt es schon";
  if (c == "InvalidBucketName") return "der objektspeicher lehnt den bucket-namen ab";
  if (c == "EntityTooLarge") return "das objekt ist dem objektspeicher zu gross";
  if (c == "ObjectLockConfigurationNotFoundError")
    return "für den bucket ist object lock nicht eingeschaltet";
  return {};
}

}  // namespace

std::string S3Error::Text() const {
  std::string text = fmt::format("der objektspeicher meldete {}", StatusCode);
  if (!Code.empty()) text += " " + Code;
  text += fmt::format(" für {} {}", Method, Quote(Resource));
  const std::string_view ours = explanation(*this);
  if (!ours.empty()) {
    text += ": ";
    text += ours;
  } else if (!Message.empty()) {
    // The store's own words, quoted, so that they cannot steer a terminal.
    text += ": " + Quote(Message);
  }
  return text;
}

bool S3Error::IsTransient() const {
  switch (StatusCode) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return Code == "SlowDown" || Code == "RequestTimeout" || Code == "InternalError" ||
             Code == "ConditionalRequestConflict";
  }
}

bool S3Error::IsRefusal() const {
  return StatusCode == 503 || StatusCode == 429 || Code == "SlowDown";
}

}  // namespace holdrim::objectstore
