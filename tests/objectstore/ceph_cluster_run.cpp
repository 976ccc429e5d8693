// Starts the test suites' single-node Ceph cluster for a benchmark run (scripts/compare-peers.sh, part s3)
// and keeps it until standard input closes: prints where it listens and the S3 user's keys as shell
// assignments, one a line, then waits. The cluster stops when the program ends, also when it is killed.
#include <unistd.h>

#include <cstdio>

#include "objectstore/ceph_cluster.h"

int main() {
  std::string why;
  const holdrim::testing::CephCluster* ceph = holdrim::testing::SharedCephCluster(&why);
  if (ceph == nullptr) {
    std::fprintf(stderr, "ceph_cluster_run: %s\n",
                 why.empty() ? "der ceph-verbund startete nicht" : why.c_str());
    return 1;
  }
  std::printf(
      "CEPH_DIRECTORY=%s\nCEPH_HTTPS_PORT=%d\nCEPH_HTTP_PORT=%d\nCEPH_CA_FILE=%s\nCEPH_FINGERPRINT=%s\n"
      "CEPH_ACCESS_KEY_ID=%s\nCEPH_SECRET_ACCESS_KEY=%s\nCEPH_READY=1\n",
      ceph->Directory.c_str(), ceph->HTTPSPort, ceph->HTTPPort, ceph->CAFile.c_str(),
      ceph->Fingerprint.c_str(), ceph->AccessKeyID.c_str(), ceph->SecretAccessKey.c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
