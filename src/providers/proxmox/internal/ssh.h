// Internal to package proxmox: the host key check and the staging command of the SSH transport, also run
// by the staging benchmark through OpenSSH's own client.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace holdrim::proxmox {

// The host key check of one node: given the address used ("node:port"), the presented key's type as
// ssh-keygen names it ("ED25519", "ECDSA", "RSA") and the SHA-256 digest of its wire encoding, it accepts the
// key or fails with the text of hostKeyMismatch.
using HostKeyCallback = std::function<Status(const std::string& address, std::string_view keyType,
                                             std::span<const unsigned char> sha256)>;
HostKeyCallback buildFingerprintCallback(std::string_view expectedFingerprint);

// "der wirtsschluessel von %q stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet %s,
// erhalten %s)", the presented keys given as "<fingerprint> (<type>)", separated by ", ". Fingerprints are
// shown normalised.
Error hostKeyMismatch(const std::string& address, std::string_view expectedFingerprint,
                      const std::vector<std::pair<std::string, std::string>>& presented);

// "SHA256:" and the unpadded standard base64 of the digest, as OpenSSH prints host key fingerprints.
std::string sshFingerprint(std::span<const unsigned char> sha256);

// The remote command that stages one archive (see CreateArchive), and the confirmation that follows the
// archive's last byte on its standard input; offered for the benchmark that runs the same command through
// OpenSSH's own client.
std::string stagingCommand(const std::string& directory, const std::string& fileName,
                           const std::string& alternateFileName, const std::string& suffix,
                           int64_t sizeBytes);
std::string stagingConfirmation();

}  // namespace holdrim::proxmox
