// The storage directory of a node and the removal of a staged archive through the API.
#include "providers/proxmox/storage.h"

#include <fmt/format.h>

#include "common/text.h"
#include "providers/proxmox/answer_fields.h"

namespace holdrim::proxmox {

Result<std::string> Provider::StoragePath(const Context& ctx, const std::string& node,
                                          const std::string& storage) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  const std::string path =
      fmt::format("/nodes/{}/storage/{}/status", escapePathSegment(node), escapePathSegment(storage));
  std::string directory;
  std::string type;
  const DataDecoder decode = [&](const nlohmann::json& data) -> Status {
    directory.clear();
    type.clear();
    Status st = answer::requireObject(data);
    (st) && (st = answer::readString(data, "path", directory)) &&
        (st = answer::readString(data, "type", type));
    return st;
  };
  if (Status st = client_->get(ctx, path, &decode); !st) {
    return Fail(Wrap(st.error(), "der speicher {} auf knoten {} war nicht abrufbar: %w", Quote(storage),
                     Quote(node)));
  }
  if (TrimSpace(directory).empty()) {
    return Fail(
        fmt::format("der speicher {} auf knoten {} ist vom typ {} und stellt kein verzeichnis bereit. "
                    "sicherungsarchive lassen "
                    "sich von dort nicht als datei lesen; waehlen sie einen verzeichnisbasierten speicher "
                    "(dir, nfs, cifs) fuer "
                    "die proxmox-sicherungen",
                    Quote(storage), Quote(node), Quote(type)));
  }
  return directory;
}

Status Provider::RemoveArchive(const Context& ctx, const std::string& node,
                               const std::string& volumeID) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  const std::string path =
      fmt::format("/nodes/{}/storage/{}/content/{}", escapePathSegment(node),
                  escapePathSegment(options_.BackupStorageID), escapePathSegment(volumeID));
  if (Status st = client_->del(ctx, path, nullptr); !st) {
    return Fail(Wrap(st.error(), "das sicherungsarchiv {} liess sich nicht entfernen: %w", Quote(volumeID)));
  }
  return {};
}

}  // namespace holdrim::proxmox
