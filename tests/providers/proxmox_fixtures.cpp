/*
 * Registers canned answers on a ProxmoxTestServer, so that inventory code runs against known
 * nodes, guests and disks. Each route gets a list of one reply, which the server repeats for every
 * further request, so a test may read the same endpoint repeatedly. Targets match as whole text,
 * query included. An endpoint that has no route here answers 404, so code that starts reading a
 * new one needs a route added first.
 */
#include "providers/proxmox_fixtures.h"

namespace holdrim::testing {

void InstallClusterFixture(ProxmoxTestServer& server) {
  server.on("GET", "/version", {Data(R"({"version":"8.2.4","release":"8.2","repoid":"faa83925"})")});
  server.on("GET", "/cluster/status", {Data(R"([
    {"type":"cluster","id":"cluster","name":"lab","nodes":2,"quorate":1,"version":7},
    {"type":"node","id":"node/pve1","name":"pve1","online":1,"local":1,"nodeid":1,"ip":"10.0.0.1","level":""},
    {"type":"node","id":"node/pve2","name":"pve2","online":0,"nodeid":2}])")});
  // The nodes come out of name order, and pve2 has no capacity fields, as a node of unknown status
  // may not report any.
  server.on("GET", "/nodes", {Data(R"([
    {"node":"pve2","status":"unknown","type":"node"},
    {"node":"pve1","status":"online","maxcpu":16,"maxmem":68719476736,"cpu":0.031,"uptime":86400,"mem":1}])")});
  // The rows vary in what they carry: 1000 has a fractional maxcpu and tags with both separators,
  // an empty piece and stray blanks, while 300 has neither maxmem, tags nor template.
  server.on("GET", "/cluster/resources?type=vm", {Data(R"([
    {"type":"qemu","id":"qemu/200","node":"pve1","vmid":200,"name":"web","status":"running","maxcpu":2,
     "maxmem":4294967296,"tags":"prod;web","template":0,"uptime":100,"cpu":0.5},
    {"type":"qemu","id":"qemu/1000","node":"pve2","vmid":1000,"name":"db","status":"stopped","maxcpu":1.5,
     "maxmem":2147483648,"tags":"a;b,,c ; "},
    {"type":"lxc","id":"lxc/101","node":"pve1","vmid":101,"name":"dns","status":"running","maxcpu":1,
     "maxmem":536870912,"tags":"","template":0},
    {"type":"qemu","id":"qemu/300","node":"pve1","vmid":300,"name":"pausiert","status":"suspended","maxcpu":4},
    {"type":"qemu","id":"qemu/9000","node":"pve2","vmid":9000,"name":"vorlage","status":"stopped","template":1}])")});
  // Disks sit among keys that only resemble them: scsihw begins like a disk but names a
  // controller, and ide2 is an empty CD drive. Sizes come as 32G, 1.5T and 4M, and size is not at
  // a fixed place in the list.
  server.on("GET", "/nodes/pve1/qemu/200/config", {Data(R"({
    "scsi0":"local-lvm:vm-200-disk-0,iothread=1,size=32G",
    "scsi1":"local-lvm:vm-200-disk-1,size=1.5T,backup=0,format=raw",
    "ide2":"none,media=cdrom",
    "net0":"virtio=BC:24:11:00:00:01,bridge=vmbr0",
    "unused0":"local-lvm:vm-200-disk-2",
    "efidisk0":"local-lvm:vm-200-disk-3,efitype=4m,size=4M",
    "scsihw":"virtio-scsi-single","cores":2,"memory":"4096","onboot":1,"balloon":0.5})")});
  // virtio0 is a device path without a storage prefix, and its size has no unit.
  server.on("GET", "/nodes/pve2/qemu/1000/config", {Data(R"({
    "virtio0":"/dev/disk/by-id/ata-SAMSUNG,size=512",
    "ide0":"local:iso/debian.iso,media=cdrom",
    "sata0":"ceph:vm-1000-disk-0,size=10G,backup=0"})")});
  server.on("GET", "/nodes/pve1/lxc/101/config", {Data(R"({
    "rootfs":"local-zfs:subvol-101-disk-0,size=8G",
    "mp0":"local-zfs:subvol-101-disk-1,mp=/srv,size=16G,ro=1",
    "hostname":"dns"})")});
  server.on("GET", "/nodes/pve1/qemu/300/config", {Reply{403, R"({"data":null})"}});
}

void InstallStandaloneFixture(ProxmoxTestServer& server) {
  server.on("GET", "/version", {Data(R"({"version":"8.1.3","release":"8.1"})")});
  server.on("GET", "/cluster/status", {Data(R"([{"type":"node","id":"node/pve","name":"pve","online":1}])")});
  server.on("GET", "/nodes", {Data(R"([{"node":"pve","status":"online","maxcpu":4,"maxmem":16777216000}])")});
  server.on("GET", "/cluster/resources?type=vm", {Data(R"([
    {"type":"qemu","id":"qemu/100","node":"pve","vmid":100,"name":"solo","status":"stopped","maxcpu":1,
     "maxmem":1073741824}])")});
  // The size has no unit suffix and is no multiple of 1024.
  server.on("GET", "/nodes/pve/qemu/100/config",
            {Data(R"({"scsi0":"local:100/vm-100-disk-0.qcow2,format=qcow2,size=1023"})")});
}

}  // namespace holdrim::testing
