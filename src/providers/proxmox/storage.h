// The storage operations around staged archives, on `Provider` (declared in provider.h):
//
//   StoragePath   GET /nodes/{node}/storage/{storage}/status: the storage's directory on the node, which the
//                 SSH transport writes below; when the status names none, GET /storage/{storage} (the
//                 storage's configuration); fails for storage kinds that offer no directory.
//   RemoveArchive DELETE /nodes/{node}/storage/{BackupStorageID}/content/{volume}: deletes a staged archive;
//                 the volume identifier ("backup:dump/x.vma") is sent as one escaped path segment, and a task
//                 identifier in the answer is not waited for.
//
// Node and storage names that are empty, "." or ".." or hold "/" are refused before any request.
#pragma once

#include "providers/proxmox/provider.h"
