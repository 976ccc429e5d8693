// The data chunks a backup's entries refer to, read from its entry stream: what an immutable repository in
// object storage keeps under retention until the backup's date. The repository package cannot read entry
// streams itself (their chunks are stored blocks of the backup's transformer); a handle that commits such
// backups is given this lister (LocalRepository::SetReferencedChunkLister).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// Calls `each` with the identifier of every data chunk of every entry of the manifest's entry stream, in
// stream order (a chunk used twice comes twice). The stream's chunks are read through a chunk reader of the
// backup (the secret store opens the data key of an encrypted one). Errors: those of NewChunkReader and of
// the entry stream reader, and the first error of `each`.
Status ListReferencedChunks(const Context& ctx, repository::LocalRepository& repository,
                            std::shared_ptr<const repository::SecretSealer> secrets,
                            const repository::Manifest& manifest,
                            const std::function<Status(std::string_view chunkID)>& each);

// ListReferencedChunks with the secret store, as the handle takes it.
repository::ReferencedChunkLister ReferencedChunkListerFor(
    std::shared_ptr<const repository::SecretSealer> secrets);

}  // namespace holdrim::backupengine
