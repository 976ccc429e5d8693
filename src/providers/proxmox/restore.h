// The restore of a staged archive as a guest on the cluster (`RestoreVM` of `Provider`, declared in
// provider.h). A restore plans where the guest goes and under which number, asks Proxmox VE to restore
// the archive (never starting the guest), waits for the task, re-applies the saved configuration and
// optionally starts the guest, reporting progress in this order:
//
//   "vorbereitung"      "Ziel: <kind> <id> auf Knoten <node>"   0
//   "wiederherstellung" <task identifier>                       10
//   "wiederherstellung" <status of every poll>                  50
//   "konfiguration"     ""                                      80   only with a saved configuration
//   "start"             ""                                      95   only when the guest is to be started
//   "abgeschlossen"     ""                                      100
#pragma once

#include <optional>

#include "common/error.h"
#include "providers/providers.h"
#include "providers/proxmox/provider.h"

namespace holdrim::proxmox {

extern const Error ErrTargetOccupied;         // "unter der zielkennung besteht bereits ein gast"
extern const Error ErrNoFreeGuestIdentifier;  // "es war keine freie gastkennung zu finden"

// Guest identifiers below this are reserved by Proxmox VE; the free-identifier search ends at the upper
// bound.
inline constexpr int64_t kMinimumGuestIdentifier = 100;
inline constexpr int64_t kMaximumGuestIdentifier = 999999999;

// How a restore ended. Until the restore task has succeeded only Err is set. Afterwards the guest exists
// and Result is set; Err is set as well when re-applying the configuration or starting the guest failed,
// so the caller can still report the restored guest.
struct RestoreOutcome {
  std::optional<providers::RestoreResult> Result;
  std::optional<Error> Err;
};

}  // namespace holdrim::proxmox
