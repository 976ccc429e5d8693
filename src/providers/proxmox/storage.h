// The storage operations around staged archives, on `Provider` (declared in provider.h):
//
//   StoragePath   GET /nodes/{node}/storage/{storage}/status: the storage's directory on the node, which the
//                 SSH transport writes below; fails for storage kinds that offer no directory.
//   RemoveArchive DELETE /nodes/{node}/storage/{BackupStorageID}/content/{volume}: deletes a staged archive;
//                 the volume identifier ("backup:dump/x.vma") is sent as one escaped path segment, and a task
//                 identifier in the answer is not waited for.
#pragma once

#include "providers/proxmox/provider.h"
