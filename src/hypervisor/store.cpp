/*
 * Maps rows of proxmox_clusters to Cluster values, unseals a cluster's credentials and writes back
 * how a connection attempt went. ListClusters and GetCluster share one select list and send each
 * row through scanCluster, which addresses columns by position and reports failures by column
 * name. LoadCredentials runs a query of its own, so sealed secrets are not part of a Cluster. The
 * methods share the connection pool; the secret store is needed only for decrypting and may be
 * null until then.
 */
#include "hypervisor/store.h"

#include <openssl/crypto.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace holdrim::hypervisor {

// GetCluster and LoadCredentials return this in place of database::ErrNoRows, so a caller can tell
// an unknown identifier from a failed query.
const Error ErrClusterNotFound("der virtualisierungsverbund wurde nicht gefunden");

namespace {

// The 18 columns in the order scanCluster reads them. Timestamps come through their JSON form (ISO 8601
// with the session's offset, or none for columns without a zone), so the column types the service chose do
// not matter here.
constexpr const char* kClusterColumns =
    "id::text, name, api_endpoint, api_token_id, tls_fingerprint, backup_storage_id, archive_transport, "
    "archive_mount_roots::text, ssh_username, ssh_port, ssh_host_fingerprints::text, keep_archive_on_node, "
    "status, last_error, to_json(last_seen_at) #>> '{}', to_json(last_discovery_at) #>> '{}', "
    "to_json(created_at) #>> '{}', to_json(updated_at) #>> '{}'";
// Adding or moving a column means changing the select list, this count, kColumnNames and the
// positions in scanCluster together.
constexpr size_t kClusterColumnCount = 18;

// Used for error texts only. The order must match kClusterColumns, otherwise a message blames the
// wrong column.
const char* const kColumnNames[kClusterColumnCount] = {"id",
                                                       "name",
                                                       "api_endpoint",
                                                       "api_token_id",
                                                       "tls_fingerprint",
                                                       "backup_storage_id",
                                                       "archive_transport",
                                                       "archive_mount_roots",
                                                       "ssh_username",
                                                       "ssh_port",
                                                       "ssh_host_fingerprints",
                                                       "keep_archive_on_node",
                                                       "status",
                                                       "last_error",
                                                       "last_seen_at",
                                                       "last_discovery_at",
                                                       "created_at",
                                                       "updated_at"};

// Expects a column below kClusterColumnCount and does not check it. For example, column 9 with
// "keine ganze zahl" gives "die spalte ssh_port liess sich nicht lesen: keine ganze zahl".
Error scanError(size_t column, std::string_view what) {
  return Error(std::string("die spalte ") + kColumnNames[column] +
               " liess sich nicht lesen: " + std::string(what));
}

// Rejects NULL only; an empty string counts as a value and passes.
Result<std::string> required(const database::Row& row, size_t column) {
  if (!row.Columns[column]) return Fail(scanError(column, "der wert fehlt (NULL)"));
  return *row.Columns[column];
}

// NULL and the empty string become the same here, so this suits only columns where that difference
// carries no meaning.
std::string optionalText(const database::Row& row, size_t column) {
  return row.Columns[column].value_or("");
}

// NULL is a success holding an empty optional, while text that does not parse is an error. The
// search for an offset starts at position 19, just behind "2024-05-01T10:00:00", because the
// hyphens of the date at positions 4 and 7 would otherwise pass for a negative offset.
Result<std::optional<TimePoint>> optionalTime(const database::Row& row, size_t column) {
  if (!row.Columns[column]) return std::optional<TimePoint>();
  std::string text = *row.Columns[column];
  // A column without a zone has no offset; its values are taken as UTC.
  bool hasZone = !text.empty() && (text.back() == 'Z' || text.find('+', 19) != std::string::npos ||
                                   (text.size() > 19 && text.find('-', 19) != std::string::npos));
  // "2024-05-01T10:00:00" becomes "2024-05-01T10:00:00Z", whereas "2024-05-01T10:00:00.5+02:00"
  // has its plus sign at position 21 and stays as it is.
  if (!hasZone) text += "Z";
  auto t = ParseRFC3339(text);
  if (!t) return Fail(scanError(column, "kein gueltiger zeitpunkt"));
  return std::optional<TimePoint>(*t);
}

// Accepts a flat JSON object whose values are strings; one value of another type fails the whole
// map instead of being skipped.
Result<std::map<std::string, std::string>> textMap(const std::string& json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error(std::string("kein gueltiges JSON an byte ") + std::to_string(e.byte)));
  }
  std::map<std::string, std::string> out;
  // A JSON null counts as an empty map. An SQL NULL does not get this far, since scanCluster
  // fetches the text through required().
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("der wert ist kein JSON-objekt");
  for (const auto& [key, value] : doc.items()) {
    // The check has to precede get<std::string>(), which would throw a type_error that the handler
    // above does not cover.
    if (!value.is_string()) return Fail(Error("der eintrag " + Quote(key) + " ist kein text"));
    out[key] = value.get<std::string>();
  }
  return out;
}

// The first column that cannot be read ends the scan with an error, so no partly filled Cluster is
// returned.
Result<Cluster> scanCluster(const database::Row& row) {
  if (row.Columns.size() != kClusterColumnCount) return Fail("die zeile hat nicht die erwarteten spalten");
  Cluster c;
  // The first pair fixes the element type of the list, so a field added here must have the same
  // type as c.ID.
  for (auto [column, field] : {std::pair{0, &c.ID},
                               {1, &c.Name},
                               {2, &c.APIEndpoint},
                               {3, &c.APITokenID},
                               {5, &c.BackupStorageID},
                               {6, &c.ArchiveTransport},
                               {12, &c.Status}}) {
    auto v = required(row, static_cast<size_t>(column));
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  c.TLSFingerprint = optionalText(row, 4);
  c.SSHUsername = optionalText(row, 8);
  c.LastError = optionalText(row, 13);
  // With a NULL port, SSHPort keeps the value a new Cluster starts with.
  if (row.Columns[9]) {
    const std::string& port = *row.Columns[9];
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), c.SSHPort);
    // from_chars stops quietly at the first character that is not a digit: for "22x" it reports
    // success with p on the "x". Comparing p with the end rejects such text; ec covers empty and
    // overflowing input.
    if (ec != std::errc() || p != port.data() + port.size()) return Fail(scanError(9, "keine ganze zahl"));
  }
  auto keep = required(row, 11);
  if (!keep) return Fail(keep.error());
  // PostgreSQL writes booleans as "t" and "f" in its text format.
  if (*keep != "t" && *keep != "f") return Fail(scanError(11, "kein wahrheitswert"));
  c.KeepArchiveOnNode = *keep == "t";
  for (auto [column, field] : {std::pair{14, &c.LastSeenAt}, {15, &c.LastDiscoveryAt}}) {
    auto t = optionalTime(row, static_cast<size_t>(column));
    if (!t) return Fail(t.error());
    *field = *t;
  }
  for (auto [column, field] : {std::pair{16, &c.CreatedAt}, {17, &c.UpdatedAt}}) {
    // optionalTime reports NULL as an empty optional, so this check has to come first: without it
    // the double dereference below could read an optional that holds nothing.
    auto v = required(row, static_cast<size_t>(column));
    if (!v) return Fail(v.error());
    auto t = optionalTime(row, static_cast<size_t>(column));
    if (!t) return Fail(t.error());
    *field = **t;
  }

  auto mountRoots = required(row, 7);
  if (!mountRoots) return Fail(mountRoots.error());
  auto roots = textMap(*mountRoots);
  if (!roots) return Fail(Wrap(roots.error(), "die speicherzuordnung liess sich nicht lesen: %w"));
  c.ArchiveMountRoots = std::move(*roots);

  auto fingerprintsText = required(row, 10);
  if (!fingerprintsText) return Fail(fingerprintsText.error());
  auto fingerprints = textMap(*fingerprintsText);
  if (!fingerprints)
    return Fail(Wrap(fingerprints.error(), "die wirtsschluessel liessen sich nicht lesen: %w"));
  c.SSHHostFingerprints = std::move(*fingerprints);
  return c;
}

// The span only borrows the string's memory, so the string must outlive each use of it.
std::span<const std::byte> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// Runs before the members release their memory, so the plaintext is overwritten while the buffers
// still belong to this object. This also covers early returns in LoadCredentials after the token
// was decrypted.
ClusterCredentials::~ClusterCredentials() {
  wipe(APITokenSecret);
  if (!SSHPrivateKeyPEM.empty()) OPENSSL_cleanse(SSHPrivateKeyPEM.data(), SSHPrivateKeyPEM.size());
}

// Only a missing pool is refused. Without a secret store the cluster queries still work, and
// LoadCredentials fails with ErrKeyUnavailable.
Result<Store> NewStore(std::shared_ptr<database::ConnectionPool> pool,
                       std::shared_ptr<const crypto::SecretStore> secretStore) {
  if (!pool) return Fail("der speicher braucht einen datenbankpool");
  return Store(std::move(pool), std::move(secretStore));
}

// One unreadable row fails the whole listing; an empty table gives an empty vector.
Result<std::vector<Cluster>> Store::ListClusters(const Context& ctx) const {
  auto rows = connectionPool->Query(
      ctx, std::string("SELECT ") + kClusterColumns + " FROM proxmox_clusters ORDER BY name");
  if (!rows) return Fail(Wrap(rows.error(), "die verbuende liessen sich nicht lesen: %w"));
  std::vector<Cluster> clusters;
  clusters.reserve(rows->size());
  for (const auto& row : *rows) {
    auto c = scanCluster(row);
    if (!c) return Fail(c.error());
    clusters.push_back(std::move(*c));
  }
  return clusters;
}

Result<Cluster> Store::GetCluster(const Context& ctx, const std::string& clusterID) const {
  auto row = connectionPool->QueryRow(
      ctx, std::string("SELECT ") + kClusterColumns + " FROM proxmox_clusters WHERE id = $1",
      {database::Text(clusterID)});
  if (!row) {
    if (Is(row.error(), database::ErrNoRows)) return Fail(ErrClusterNotFound);
    return Fail(Wrap(row.error(), "der verbund liess sich nicht lesen: %w"));
  }
  auto c = scanCluster(*row);
  if (!c) return Fail(Wrap(c.error(), "der verbund liess sich nicht lesen: %w"));
  return c;
}

// The token is mandatory and the SSH key optional. Each ciphertext is decrypted with the key
// version stored beside it, so the two may be sealed under different versions.
Result<ClusterCredentials> Store::LoadCredentials(const Context& ctx, const std::string& clusterID) const {
  auto row = connectionPool->QueryRow(ctx,
                                      "SELECT api_token_ciphertext, api_token_key_version, "
                                      "ssh_private_key_ciphertext, ssh_private_key_version "
                                      "FROM proxmox_clusters WHERE id = $1",
                                      {database::Text(clusterID)});
  if (!row) {
    if (Is(row.error(), database::ErrNoRows)) return Fail(ErrClusterNotFound);
    return Fail(Wrap(row.error(), "die zugangsdaten liessen sich nicht lesen: %w"));
  }
  auto& cols = row->Columns;
  if (cols.size() != 4 || !cols[0] || !cols[1]) {
    return Fail(Wrap(Error("das api-token oder seine schluesselversion fehlt (NULL)"),
                     "die zugangsdaten liessen sich nicht lesen: %w"));
  }
  auto tokenSealed = database::DecodeBytea(*cols[0]);
  if (!tokenSealed) return Fail(Wrap(tokenSealed.error(), "die zugangsdaten liessen sich nicht lesen: %w"));
  // Checked only after the row was read, so an unknown cluster or a missing token is reported
  // ahead of the missing key.
  if (!secretStore) {
    return Fail(Wrap(crypto::ErrKeyUnavailable, "das api-token liess sich nicht entschluesseln: %w"));
  }
  ClusterCredentials creds;
  auto token = secretStore->Decrypt(bytesOf(*tokenSealed), *cols[1]);
  if (!token) return Fail(Wrap(token.error(), "das api-token liess sich nicht entschluesseln: %w"));
  creds.APITokenSecret.assign(reinterpret_cast<const char*>(token->data()), token->size());
  // assign() copied the token, so the decrypted buffer is cleared here; the copy is cleared by the
  // destructor of creds.
  OPENSSL_cleanse(token->data(), token->size());

  // If either column is NULL, or the ciphertext is empty, SSHPrivateKeyPEM stays empty and the
  // call still succeeds.
  if (cols[2] && cols[3]) {
    auto keySealed = database::DecodeBytea(*cols[2]);
    if (!keySealed) return Fail(Wrap(keySealed.error(), "die zugangsdaten liessen sich nicht lesen: %w"));
    if (!keySealed->empty()) {
      auto key = secretStore->Decrypt(bytesOf(*keySealed), *cols[3]);
      if (!key) return Fail(Wrap(key.error(), "der ssh-schluessel liess sich nicht entschluesseln: %w"));
      // Moved instead of copied, so no second plaintext buffer is left to clear.
      creds.SSHPrivateKeyPEM = std::move(*key);
    }
  }
  return creds;
}

// Each call replaces last_error, and an attempt without an error sets it to NULL. last_seen_at
// advances only for the status 'reachable', so after a failed attempt it still shows the last
// successful contact, while updated_at moves every time. Both times come from the database clock.
Status Store::RecordConnectionResult(const Context& ctx, const std::string& clusterID,
                                     const ClusterStatus& status,
                                     const std::optional<Error>& attemptError) const {
  auto changed = connectionPool->Exec(
      ctx,
      "UPDATE proxmox_clusters SET status = $2::text, last_error = $3::text, "
      "last_seen_at = CASE WHEN $2::text = 'reachable' THEN now() ELSE last_seen_at END, updated_at = now() "
      "WHERE id = $1",
      {database::Text(clusterID), database::Text(status),
       attemptError ? database::Text(attemptError->Text()) : database::Null()});
  if (!changed) return Fail(Wrap(changed.error(), "das pruefergebnis liess sich nicht vermerken: %w"));
  return {};
}

}  // namespace holdrim::hypervisor
