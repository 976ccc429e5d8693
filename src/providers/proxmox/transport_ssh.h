// Staging archives over SSH: the archive is streamed into a shell command on the node that writes a hidden
// temporary file in the storage's "dump" directory and renames it once the whole stream has arrived. The
// node's host key is checked against a stored SHA-256 fingerprint before anything else is sent, the login
// is by one private key, and every upload has its own connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "providers/proxmox/client.h"
#include "providers/proxmox/transport.h"

namespace holdrim::proxmox {

struct SSHTransportOptions {
  std::string Username;              // required
  int Port = 0;                      // 0 or less means 22
  std::string PrivateKeyPEM;         // required; never written into an error text or a log record
  std::string PrivateKeyPassphrase;  // empty for an unencrypted key; never shown either
  std::map<std::string, std::string> HostKeyFingerprints;  // node name to "SHA256:..." ; at least one
  Duration DialTimeout{0};                                 // TCP connection set-up; 0 or less means 30 s
};

// The host key check of one node: given the address used ("node:port") and the SHA-256 digest of the
// presented key's wire encoding, it accepts the key or fails with "der wirtsschluessel von %q stimmt nicht
// mit dem hinterlegten fingerabdruck ueberein (erwartet %s, erhalten %s)".
using HostKeyCallback =
    std::function<Status(const std::string& address, std::span<const unsigned char> sha256)>;
HostKeyCallback buildFingerprintCallback(std::string_view expectedFingerprint);

// "SHA256:" and the unpadded standard base64 of the digest, as OpenSSH prints host key fingerprints.
std::string sshFingerprint(std::span<const unsigned char> sha256);

class SSHArchiveTransport final : public ArchiveWriter, public ArchiveTransport {
 public:
  ~SSHArchiveTransport() override;

  // Validates the name, asks the resolver for the storage's directory (its error unchanged), connects to
  // the node and starts "mkdir -p -- DIR && cat > TMP && mv -- TMP FINAL" with every path quoted for the
  // shell. TMP is "DIR/.<name>.teil-<random>", FINAL "DIR/<name>", DIR the storage path + "/dump". The
  // returned stream stays bound to ctx: cancelling it ends a write or close that waits for the node.
  Result<CreatedArchive> CreateArchive(const Context& ctx, const ArchiveRequest& request) const override;

  // Reads a staged archive "<storage>:backup/<name>" back with "cat" on the node.
  Result<std::unique_ptr<ReadCloser>> OpenArchive(const Context& ctx, const std::string& node,
                                                  const std::string& volumeID) const override;

  const SSHTransportOptions& options() const { return options_; }

 private:
  friend Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(
      std::shared_ptr<const StoragePathResolver> resolver, SSHTransportOptions options);
  SSHArchiveTransport() = default;
  SSHTransportOptions options_;
  std::shared_ptr<const StoragePathResolver> storagePathResolver_;
};

// Checks, in this order: "fuer den ssh-zugriff fehlt das anmeldekonto", "fuer den ssh-zugriff fehlt der
// private schluessel", "fuer den ssh-zugriff fehlen die fingerabdruecke der wirtsschluessel. ohne sie
// liesse sich ein zwischenangriff nicht erkennen", "fuer den ssh-zugriff fehlt die aufloesung der
// speicherpfade". The key is parsed only when connecting.
//
// A resolver that itself holds this transport (a provider whose options keep it) should be passed as a
// non-owning pointer (the aliasing constructor of shared_ptr with an empty owner), so that the two do not
// keep each other alive.
Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(
    std::shared_ptr<const StoragePathResolver> resolver, SSHTransportOptions options);

}  // namespace holdrim::proxmox
