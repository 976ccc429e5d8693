#!/usr/bin/env bash
# Stages one archive of SIZE_MIB (default 1024) MiB to a loopback sshd, in one run and in alternating
# rounds: through the SSH archive transport (bench_ssh_staging) and through OpenSSH's own client feeding the
# very same remote staging command (archive, then the confirmation; the node writes, flushes and publishes
# the file in both cases). Each side uses its fastest cipher: the transport chooses AES-GCM itself, OpenSSH's
# client is given OPENSSH_CIPHER (default aes128-gcm@openssh.com; compare with chacha20-poly1305@openssh.com).
# Prints the best time of each, their ratio, the least client processor time of both and the peak RSS.
#
#   [ROUNDS=3] [OPENSSH_CIPHER=...] scripts/compare-ssh-staging.sh [SIZE_MIB]
#
# Builds build/release (Release, benchmarks on, tests off). Needs openssh-server and openssh-client.
set -euo pipefail

size_mib=${1:-1024}
cipher=${OPENSSH_CIPHER:-aes128-gcm@openssh.com}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/holdrim-ssh-staging-XXXXXX")
sshd_pid=""
cleanup() {
  if [[ -n $sshd_pid ]]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLDRIM_BUILD_BENCHMARKS=ON \
  -DHOLDRIM_BUILD_TESTS=OFF ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cmake --build "$build" --target bench_ssh_staging -j2 >/dev/null
bench=$build/bench/bench_ssh_staging

ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f "$work/client"
cp "$work/client.pub" "$work/authorized_keys"
fingerprint=$(ssh-keygen -l -E sha256 -f "$work/host.pub" | awk '{print $2}')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
CFG
[[ $(id -u) -eq 0 ]] && mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
echo "[127.0.0.1]:$port $(cat "$work/host.pub")" >"$work/known_hosts"

bytes=$((size_mib * 1024 * 1024))
echo "archive of $size_mib MiB; OpenSSH's client with $cipher"
head -c "$bytes" /dev/urandom >"$work/archive"
# OpenSSH's client reads its input from a file, as the transport does: the archive and the confirmation.
cp "$work/archive" "$work/openssh-input"
"$bench" --confirmation >>"$work/openssh-input"
mkdir -p "$work/openssh" "$work/transport"
command=$("$bench" --command "$work/openssh" archive.vma "$bytes")
ssh_options=(-i "$work/client" -p "$port" -c "$cipher" -o UserKnownHostsFile="$work/known_hosts"
  -o BatchMode=yes -o StrictHostKeyChecking=yes)
user=$(id -un)

now() { date +%s.%N; }
# The per-connection cost (login and the remote shell's start) is the same for both; shown separately.
t0=$(now); ssh "${ssh_options[@]}" "$user@127.0.0.1" true; t1=$(now)
connect=$(echo "$t1 - $t0" | bc -l)

# Alternating rounds, so that a busy machine weighs on both sides alike; for each side the best time and,
# separately, the least processor time count.
rounds=${ROUNDS:-3}
openssh_seconds="" transport_seconds=""
for round in $(seq "$rounds"); do
  t0=$(now)
  /usr/bin/time -f "%U %S %M" -o "$work/openssh.time" \
    ssh "${ssh_options[@]}" "$user@127.0.0.1" "$command" <"$work/openssh-input" >/dev/null
  t1=$(now)
  seconds=$(echo "$t1 - $t0" | bc -l)
  read -r ou os rss_o <"$work/openssh.time"
  cpu=$(echo "$ou + $os" | bc -l)
  cmp -s "$work/archive" "$work/openssh/dump/archive.vma" || { echo "openssh copy differs" >&2; exit 1; }
  rm -f "$work/openssh/dump/archive.vma"
  echo "round $round openssh:   $seconds s (client processor time $cpu s)"
  if [[ -z $openssh_seconds ]] || (($(echo "$seconds < $openssh_seconds" | bc -l))); then openssh_seconds=$seconds; fi
  if [[ -z ${openssh_cpu:-} ]] || (($(echo "$cpu < $openssh_cpu" | bc -l))); then openssh_cpu=$cpu; fi
  openssh_rss=$rss_o

  result=$("$bench" "$work/archive" 127.0.0.1 "$port" "$user" "$work/client" "$fingerprint" "$work/transport" \
    archive.vma)
  cmp -s "$work/archive" "$work/transport/dump/archive.vma" || { echo "staged archive differs" >&2; exit 1; }
  rm -f "$work/transport/dump/archive.vma"
  seconds=$(sed -E 's/.*[^_]seconds=([0-9.]+).*/\1/' <<<"$result")
  cpu=$(sed -E 's/.*cpu_seconds=([0-9.]+).*/\1/' <<<"$result")
  rss_t=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$result")
  echo "round $round transport: $seconds s (client processor time $cpu s)"
  if [[ -z $transport_seconds ]] || (($(echo "$seconds < $transport_seconds" | bc -l))); then transport_seconds=$seconds; fi
  if [[ -z ${transport_cpu:-} ]] || (($(echo "$cpu < $transport_cpu" | bc -l))); then transport_cpu=$cpu; fi
  transport_rss=$rss_t
done

awk -v b="$bytes" -v o="$openssh_seconds" -v t="$transport_seconds" -v c="$connect" \
  -v oc="$openssh_cpu" -v tc="$transport_cpu" -v orss="$openssh_rss" -v trss="$transport_rss" 'BEGIN {
  printf "connection set-up (ssh ... true):  %.2f s\n", c
  printf "openssh client, same command:     %.2f s  %7.1f MB/s  (net of set-up %7.1f MB/s)\n", o, b/o/1e6, (o>c ? b/(o-c)/1e6 : 0)
  printf "SSHArchiveTransport:             %.2f s  %7.1f MB/s  (net of set-up %7.1f MB/s)\n", t, b/t/1e6, (t>c ? b/(t-c)/1e6 : 0)
  printf "ratio transport/openssh:         %.2f  (net %.2f)\n", o/t, (t>c && o>c ? (o-c)/(t-c) : 0)
  printf "client processor time (least):   openssh %.2f s, transport %.2f s\n", oc, tc
  printf "peak RSS:                        openssh client %d KiB, transport %d KiB\n", orss, trss
}'
