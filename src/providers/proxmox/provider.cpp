// Construction, connection check and disconnect of the Proxmox provider.
#include "providers/proxmox/provider.h"

#include <nlohmann/json.hpp>

namespace holdrim::proxmox {

// Builds a provider around one API client, proves the connection with a version request, and lets
// go of idle connections. NewProvider fills the private members directly as a friend, and a null
// logger becomes a discarding one first, since the client and the provider both use it. Connect
// fails without a client, whereas Disconnect then succeeds and does nothing.
Result<std::shared_ptr<Provider>> NewProvider(logging::LoggerPtr logger, const ProviderOptions& options) {
  if (!logger) logger = logging::Discard();
  auto client = NewClient(logger, options.ClientOptions);
  if (!client) return Fail(client.error());
  auto provider = std::make_shared<Provider>();
  provider->client_ = std::move(*client);
  provider->options_ = options;
  provider->logger_ = logging::WithComponent(logger, "proxmox-provider");
  return provider;
}

Status Provider::Connect(const Context& ctx) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  std::string version;
  std::string release;
  const DataDecoder decode = [&](const nlohmann::json& data) -> Status {
    // Needed because find on a non-object just returns end(): an array or null would otherwise
    // pass as a good answer with both texts empty.
    if (!data.is_object())
      return Fail(std::string("json: ein objekt wurde erwartet, gefunden: ") + data.type_name());
    for (auto [key, out] : {std::pair{"version", &version}, std::pair{"release", &release}}) {
      auto it = data.find(key);
      if (it == data.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Fail(std::string("json: das feld \"") + key + "\" ist kein text, sondern " + it->type_name());
      }
      *out = it->get<std::string>();
    }
    return {};
  };
  Status st = client_->get(ctx, "/version", &decode);
  if (!st) {
    // As yields null for errors that are not an APIError, which then get the general text. Both
    // texts wrap the cause, so callers can still inspect it.
    if (const APIError* api = As<APIError>(st.error()); api && api->IsAuthenticationFailure()) {
      return Fail(
          Wrap(st.error(),
               "proxmox wies das api-token ab; prüfen Sie Kennung, Geheimnis und die Rechte des Tokens: %w"));
    }
    return Fail(Wrap(st.error(), "die verbindung zu proxmox kam nicht zustande: %w"));
  }
  logger_->Info("mit proxmox verbunden", {logging::A("version", version), logging::A("release", release)});
  return {};
}

Status Provider::Disconnect() const {
  if (client_) client_->closeIdleConnections();
  return {};
}

}  // namespace holdrim::proxmox
