/*
 * Prepares and checks the text that goes into archive names, volume identifiers and shell
 * commands, and makes random suffixes. The functions share no state and do not call one another.
 * Quoting and volume identifiers take their input as it comes, so a file name has to pass
 * validateArchiveFileName first. Failures come back as a Status or Result with a text for the
 * user.
 */
#include "providers/proxmox/internal/transport_write.h"

#include <array>
#include <cstddef>
#include <vector>

#include "common/text.h"
#include "platform/crypto/hash.h"

namespace holdrim::proxmox {

const Error ErrNoArchiveAccess("es ist kein zugriffsweg auf die sicherungsarchive des knotens eingerichtet");
const Error ErrArchiveNameTaken("der dateiname ist auf dem speicher bereits vergeben");

Status validateArchiveFileName(std::string_view fileName) {
  const std::string_view name = TrimSpace(fileName);
  if (name.empty()) return Fail("es wurde kein dateiname fuer das archiv angegeben");

  // The last path element, as a path library would name it.
  std::string_view base = name;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    base = "/";
  } else if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  // "dir/x" is reduced to "x" and "x/" to "x", so both differ from the name and fail here. A lone
  // "/" equals its own base and is caught by the character check below.
  if (base != name || name == "." || name == "..") {
    return Fail("der archivname " + Quote(fileName) + " darf keinen pfadanteil enthalten");
  }
  // The explicit length 3 keeps the NUL byte in the set; without it the view would end before that
  // byte.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail("der archivname " + Quote(fileName) + " enthaelt unzulaessige zeichen");
  }
  return {};
}

std::string quoteShellArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string normalizeSSHFingerprint(std::string_view fingerprint) {
  std::string_view f = TrimSpace(fingerprint);
  if (f.starts_with("SHA256:")) f.remove_prefix(7);
  while (!f.empty() && f.back() == '=') f.remove_suffix(1);
  return std::string(f);
}

std::string archiveVolumeID(const std::string& storage, const std::string& fileName) {
  return storage + ":backup/" + fileName;
}

Result<std::string> temporarySuffix() {
  std::array<std::byte, 8> random{};
  if (auto status = crypto::RandomBytes(random); !status) return Fail(status.error());
  return crypto::Hex(std::span<const std::byte>(random));
}

}  // namespace holdrim::proxmox
