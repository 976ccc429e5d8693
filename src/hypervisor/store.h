// The registry of the Proxmox VE clusters that the platform knows, kept in the PostgreSQL table
// "proxmox_clusters" by the platform's service. This package reads the clusters, opens their sealed
// credentials with the secret store, and records the outcome of every connection attempt. Credentials live
// only in memory: they never enter the `Cluster` record, a log line or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/text.h"
#include "platform/crypto/secretstore.h"
#include "platform/database/database.h"
#include "platform/logging/logging.h"
#include "providers/proxmox/provider.h"
#include "providers/proxmox/transport.h"

namespace holdrim::hypervisor {

// "ssh" or "local".
using TransportKind = std::string;
inline const TransportKind TransportSSH = "ssh";
inline const TransportKind TransportLocal = "local";

// The last connection result; this package writes the three below, the service may write others.
using ClusterStatus = std::string;
inline const ClusterStatus StatusReachable = "reachable";
inline const ClusterStatus StatusUnauthorized = "unauthorized";
inline const ClusterStatus StatusUnreachable = "unreachable";

// "der virtualisierungsverbund wurde nicht gefunden"
extern const Error ErrClusterNotFound;

// One registered cluster (the registry's record, not the inventory's).
struct Cluster {
  std::string ID;  // canonical lower-case UUID
  std::string Name;
  std::string APIEndpoint;
  std::string APITokenID;
  std::string TLSFingerprint;
  std::string BackupStorageID;
  TransportKind ArchiveTransport;
  std::map<std::string, std::string> ArchiveMountRoots;  // storage identifier -> local mount root
  std::string SSHUsername;
  int64_t SSHPort = 0;
  std::map<std::string, std::string> SSHHostFingerprints;  // node -> SHA-256 host key fingerprint
  bool KeepArchiveOnNode = false;
  ClusterStatus Status;
  std::string LastError;
  std::optional<TimePoint> LastSeenAt;
  std::optional<TimePoint> LastDiscoveryAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// A cluster's opened credentials; the bytes are overwritten when the value ends.
struct ClusterCredentials {
  std::string APITokenSecret;
  std::vector<std::byte> SSHPrivateKeyPEM;  // empty when the cluster has no SSH key

  ClusterCredentials() = default;
  ClusterCredentials(ClusterCredentials&&) noexcept = default;
  ClusterCredentials& operator=(ClusterCredentials&&) noexcept = default;
  ~ClusterCredentials();
};

// A cluster with its connected provider and the writing side of its archive transport. The caller closes
// it when done.
struct ConnectedProvider {
  hypervisor::Cluster Cluster;
  std::shared_ptr<proxmox::Provider> Provider;
  // The same object as the provider's archive transport; null when that transport cannot write.
  std::shared_ptr<const proxmox::ArchiveWriter> ArchiveWriter;
  // Keeps the transport alive as long as this value; the provider only holds it through its options.
  std::shared_ptr<proxmox::ArchiveTransport> Transport;

  // Closes the provider's idle connections; always succeeds.
  void Close() const;
};

// The package-wide error for a cluster without a way to write archives onto its nodes.
using proxmox::ErrNoArchiveAccess;

struct GuestRestoreResult;
struct GuestRestoreSwitches;

class Store {
 public:
  // All clusters ordered by name. Errors: "die verbuende liessen sich nicht lesen: %w" when the query fails;
  // a row that cannot be read ends the list with its own error (mount roots or host fingerprints that are
  // not a JSON object: "die speicherzuordnung liess sich nicht lesen: %w",
  // "die wirtsschluessel liessen sich nicht lesen: %w").
  Result<std::vector<Cluster>> ListClusters(const Context& ctx) const;
  // One cluster; ErrClusterNotFound (unwrapped) when no row has the identifier, otherwise
  // "der verbund liess sich nicht lesen: %w".
  Result<Cluster> GetCluster(const Context& ctx, const std::string& clusterID) const;
  // The opened credentials. Errors: ErrClusterNotFound; "die zugangsdaten liessen sich nicht lesen: %w";
  // "das api-token liess sich nicht entschluesseln: %w"; "der ssh-schluessel liess sich nicht entschluesseln:
  // %w".
  Result<ClusterCredentials> LoadCredentials(const Context& ctx, const std::string& clusterID) const;
  // Records an attempt: the status, the attempt's error text (or none), the time of the last contact only
  // on "reachable". An unknown identifier changes nothing and is no error.
  // Error: "das pruefergebnis liess sich nicht vermerken: %w".
  Status RecordConnectionResult(const Context& ctx, const std::string& clusterID, const ClusterStatus& status,
                                const std::optional<Error>& attemptError) const;

  // Reads the cluster and its credentials, builds the provider with its archive transport and connects
  // it. Every connection attempt is recorded ("reachable", "unauthorized" for a refused token,
  // "unreachable" otherwise) under a context of its own, so that Ctrl-C right after the attempt does not
  // lose the record; an attempt cut short by the caller's context says nothing about the cluster and is not
  // recorded. A connect error is returned unchanged.
  Result<ConnectedProvider> OpenProvider(const Context& ctx, const logging::LoggerPtr& logger,
                                         const std::string& clusterID) const;

  // Restores one guest from a backup of a local repository (guestrestore.h).
  Result<GuestRestoreResult> RestoreGuest(const Context& ctx,
                                          std::shared_ptr<const crypto::SecretStore> secrets,
                                          const logging::LoggerPtr& logger, const std::string& clusterID,
                                          const std::string& repositoryPath, const std::string& backupID,
                                          const std::string& targetGuest, const std::string& targetNode,
                                          const std::string& targetStorage,
                                          const GuestRestoreSwitches& switches,
                                          const proxmox::RestoreProgressObserver& progress) const;

 private:
  Result<GuestRestoreResult> restoreGuest(const Context& ctx,
                                          std::shared_ptr<const crypto::SecretStore> secrets,
                                          const logging::LoggerPtr& logger, const std::string& clusterID,
                                          const std::string& repositoryPath, const std::string& backupID,
                                          const std::string& targetGuest, const std::string& targetNode,
                                          const std::string& targetStorage,
                                          const GuestRestoreSwitches& switches,
                                          const proxmox::RestoreProgressObserver& progress) const;

  friend Result<Store> NewStore(std::shared_ptr<database::ConnectionPool>,
                                std::shared_ptr<const crypto::SecretStore>);
  Store(std::shared_ptr<database::ConnectionPool> pool, std::shared_ptr<const crypto::SecretStore> secrets)
      : connectionPool(std::move(pool)), secretStore(std::move(secrets)) {}

  std::shared_ptr<database::ConnectionPool> connectionPool;
  std::shared_ptr<const crypto::SecretStore> secretStore;
};

// Error "der speicher braucht einen datenbankpool" without a pool.
Result<Store> NewStore(std::shared_ptr<database::ConnectionPool> pool,
                       std::shared_ptr<const crypto::SecretStore> secretStore);

}  // namespace holdrim::hypervisor
