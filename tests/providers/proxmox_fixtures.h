// Answers of a Proxmox VE API for the inventory tests: a two-node cluster with guests and disks, and a
// standalone node.
#pragma once

#include "providers/proxmox_test_server.h"

namespace holdrim::testing {

// Cluster "lab" (quorate) with the nodes pve1 (online) and pve2 (status unknown); guests qemu/200 "web",
// qemu/1000 "db", lxc/101 "dns", qemu/300 "pausiert" (its configuration is refused with 403) and the
// template qemu/9000; disks for qemu/200, qemu/1000 and lxc/101, with two disks excluded from backup.
void InstallClusterFixture(ProxmoxTestServer& server);

// One node "pve" without a cluster entry, one guest qemu/100 "solo" without tags and one disk.
void InstallStandaloneFixture(ProxmoxTestServer& server);

}  // namespace holdrim::testing
