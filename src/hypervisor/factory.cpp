// Opening a registered cluster: the provider with its archive transport, connected, with the outcome of
// the attempt recorded in the registry.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "hypervisor/guestrestore.h"
#include "hypervisor/internal/guestrestore.h"
#include "hypervisor/store.h"
#include "providers/proxmox/client.h"
#include "providers/proxmox/transport_local.h"
#include "providers/proxmox/transport_ssh.h"

namespace holdrim::hypervisor {

void ConnectedProvider::Close() const {
  if (Provider) (void)Provider->Disconnect();
}

Result<std::shared_ptr<proxmox::ArchiveTransport>> buildTransport(
    const Cluster& cluster, const ClusterCredentials& credentials,
    const std::shared_ptr<proxmox::Provider>& provider) {
  if (cluster.ArchiveTransport == TransportSSH) {
    proxmox::SSHTransportOptions options;
    options.Username = cluster.SSHUsername;
    options.Port = static_cast<int>(cluster.SSHPort);
    options.PrivateKeyPEM.assign(reinterpret_cast<const char*>(credentials.SSHPrivateKeyPEM.data()),
                                 credentials.SSHPrivateKeyPEM.size());
    options.HostKeyFingerprints = cluster.SSHHostFingerprints;
    // The provider keeps the transport in its options, so the transport must not keep the provider alive in
    // turn: it gets a pointer without ownership. The ConnectedProvider holds both for as long as it lives.
    std::shared_ptr<const proxmox::StoragePathResolver> resolver(std::shared_ptr<void>(), provider.get());
    auto transport = proxmox::NewSSHArchiveTransport(std::move(resolver), std::move(options));
    if (!transport) return Fail(transport.error());
    return std::shared_ptr<proxmox::ArchiveTransport>(std::move(*transport));
  }
  if (cluster.ArchiveTransport == TransportLocal) {
    // The mount roots are keyed by storage identifier, which is what the local transport looks up.
    return std::shared_ptr<proxmox::ArchiveTransport>(
        proxmox::NewLocalArchiveTransport(cluster.ArchiveMountRoots));
  }
  return Fail(fmt::format("der zugriffsweg {} ist unbekannt", Quote(cluster.ArchiveTransport)));
}

Result<ConnectedProvider> Store::OpenProvider(const Context& ctx, const logging::LoggerPtr& logger,
                                              const std::string& clusterID) const {
  auto cluster = GetCluster(ctx, clusterID);
  if (!cluster) return Fail(cluster.error());
  auto credentials = LoadCredentials(ctx, clusterID);
  if (!credentials) return Fail(credentials.error());

  proxmox::ProviderOptions options;
  options.ClientOptions.BaseURL = cluster->APIEndpoint;
  options.ClientOptions.APITokenID = cluster->APITokenID;
  options.ClientOptions.APITokenSecret = credentials->APITokenSecret;
  options.ClientOptions.TLSFingerprintSHA256 = cluster->TLSFingerprint;
  options.BackupStorageID = cluster->BackupStorageID;
  options.KeepArchiveOnNode = cluster->KeepArchiveOnNode;
  auto provider = proxmox::NewProvider(logger ? logger : logging::Discard(), options);
  OPENSSL_cleanse(options.ClientOptions.APITokenSecret.data(), options.ClientOptions.APITokenSecret.size());
  if (!provider) return Fail(provider.error());

  auto transport = buildTransport(*cluster, *credentials, *provider);
  if (!transport) return Fail(transport.error());
  (*provider)->SetArchiveTransport(*transport);

  // Recording is a clean-up step: it runs under a context of its own, so that it is not lost when the
  // run's context ends (Ctrl-C) right after the attempt.
  const auto record = [&](const ClusterStatus& status, const std::optional<Error>& attempt) {
    Status st = RecordConnectionResult(cleanupContext().ctx, clusterID, status, attempt);
    if (!st && logger) {
      logger->Warn("das pruefergebnis liess sich nicht vermerken", {logging::A("grund", st.error())});
    }
  };
  if (Status st = (*provider)->Connect(ctx); !st) {
    // An attempt the operator cut short says nothing about the cluster: it is not recorded as unreachable.
    if (auto ended = ctx.Err(); ended && Is(st.error(), *ended)) return Fail(st.error());
    const auto* api = As<proxmox::APIError>(st.error());
    record(api != nullptr && api->IsAuthenticationFailure() ? StatusUnauthorized : StatusUnreachable,
           st.error());
    return Fail(st.error());
  }
  record(StatusReachable, std::nullopt);

  ConnectedProvider connected;
  connected.Cluster = std::move(*cluster);
  connected.Provider = std::move(*provider);
  connected.Transport = *transport;
  connected.ArchiveWriter = proxmox::AsArchiveWriter(*transport);
  return connected;
}

}  // namespace holdrim::hypervisor
