// The storage directory of a node and the removal of a staged archive through the API.
#include "providers/proxmox/storage.h"

#include <fmt/format.h>

#include "common/text.h"
#include "providers/proxmox/internal/answer_fields.h"

namespace holdrim::proxmox {

namespace {

// "path" and "type" of a storage's status or configuration answer.
struct storageFields {
  std::string Path;
  std::string Type;
};

// The returned decoder holds a reference to `out`, so the fields must outlive every request that
// uses it; StoragePath keeps both as locals of one call.
DataDecoder storageFieldsDecoder(storageFields& out) {
  return [&out](const nlohmann::json& data) -> Status {
    // Cleared on each run, so a path or type from an earlier attempt can't survive into a later
    // answer.
    out = storageFields{};
    // Each step runs only if the one before it succeeded, so `st` ends up holding the first error.
    Status st = answer::requireObject(data);
    (st) && (st = answer::readString(data, "path", out.Path)) &&
        (st = answer::readString(data, "type", out.Type));
    return st;
  };
}

}  // namespace

// The configuration is asked only after a status answer with a blank path; a failed status request
// ends the lookup at once.
Result<std::string> Provider::StoragePath(const Context& ctx, const std::string& node,
                                          const std::string& storage) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  auto nodeSegment = NameSegment("knotenname", node);
  if (!nodeSegment) return Fail(nodeSegment.error());
  auto storageSegment = NameSegment("speichername", storage);
  if (!storageSegment) return Fail(storageSegment.error());

  storageFields status;
  const DataDecoder decodeStatus = storageFieldsDecoder(status);
  if (Status st = client_->get(ctx, fmt::format("/nodes/{}/storage/{}/status", *nodeSegment, *storageSegment),
                               &decodeStatus);
      !st) {
    return Fail(Wrap(st.error(), "der speicher {} auf knoten {} war nicht abrufbar: %w", Quote(storage),
                     Quote(node)));
  }
  // Trimming serves only the blank test: a path of "  " counts as missing, while any other is
  // returned exactly as received.
  if (!TrimSpace(status.Path).empty()) return status.Path;

  // The status of a storage does not name its directory on every Proxmox VE release; the storage's
  // configuration does for every directory-backed kind (dir, nfs, cifs, glusterfs, cephfs).
  storageFields configuration;
  // A second set of fields keeps `status.Type` intact for the message at the end.
  const DataDecoder decodeConfiguration = storageFieldsDecoder(configuration);
  if (Status st = client_->get(ctx, "/storage/" + *storageSegment, &decodeConfiguration); !st) {
    return Fail(
        Wrap(st.error(), "die einstellungen des speichers {} waren nicht abrufbar: %w", Quote(storage)));
  }
  if (!TrimSpace(configuration.Path).empty()) return configuration.Path;

  // The node's own answer wins: an empty status type with "lvmthin" in the configuration reports
  // "lvmthin".
  const std::string& type = status.Type.empty() ? configuration.Type : status.Type;
  return Fail(fmt::format(
      "der speicher {} auf knoten {} ist vom typ {} und stellt kein verzeichnis bereit. sicherungsarchive "
      "lassen sich von dort nicht als datei lesen; waehlen sie einen verzeichnisbasierten speicher (dir, "
      "nfs, "
      "cifs) fuer die proxmox-sicherungen",
      Quote(storage), Quote(node), Quote(type)));
}

// The storage comes from `BackupStorageID`, not from the prefix of `volumeID`, so callers must
// pass a volume of that storage.
Status Provider::RemoveArchive(const Context& ctx, const std::string& node,
                               const std::string& volumeID) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  const auto failed = [&volumeID](const Error& why) {
    return Fail(Wrap(why, "das sicherungsarchiv {} liess sich nicht entfernen: %w", Quote(volumeID)));
  };
  auto nodeSegment = NameSegment("knotenname", node);
  if (!nodeSegment) return failed(nodeSegment.error());
  auto storageSegment = NameSegment("speichername", options_.BackupStorageID);
  if (!storageSegment) return failed(storageSegment.error());
  // Unescaped, the slash in "backup:backup/x.vma" would split the identifier into two path
  // segments.
  const std::string path = fmt::format("/nodes/{}/storage/{}/content/{}", *nodeSegment, *storageSegment,
                                       EscapePathSegment(volumeID));
  // Success means the request was accepted; the deletion itself may still be running on the node.
  if (Status st = client_->del(ctx, path, nullptr); !st) return failed(st.error());
  return {};
}

}  // namespace holdrim::proxmox
