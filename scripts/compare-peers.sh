#!/usr/bin/env bash
# Puts the two headline cases of holdrim-bench beside the disk and the peers, on the same data in one run:
# "Eine große Quelle" (512 MiB random in one file) and "Viele kleine Dateien" (4,000 files of 16 KiB,
# 62.5 MiB), each measured ROUNDS times (default 3); the table shows the median seconds. Then the way back
# and the check over the large source, ROUNDS times with the tools taking turns, best of the rounds:
# `holdrim restore` beside `dd bs=4M conv=fsync`, `restic restore` and `borg extract` (with holdrim's peak
# memory), and `holdrim verify --read-data` beside `restic check --read-data` and `borg check
# --verify-data`, the page cache dropped before each check (as root; otherwise the note says so).
#
#   [ROUNDS=3] [WORKDIR=dir] scripts/compare-peers.sh
#
# Builds nothing: it runs build/release/apps/holdrim-bench/holdrim-bench (scale "klein"), which also
# prepares the source data in WORKDIR, and build/release/apps/holdrim/holdrim on the repository the
# benchmark leaves there. Beside it: `dd bs=4M conv=fsync` of the large file (the disk's own durable write
# time), and where installed borg (compression zstd,3, no encryption) and restic (which always encrypts; the
# repository's password is a throw-away one for the run). A peer that is not installed is left out. Every
# tool writes into a new repository in WORKDIR for every backup round.
set -euo pipefail

rounds=${ROUNDS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/release/apps/holdrim-bench/holdrim-bench
if [[ ! -x $bench ]]; then
  echo "compare-peers: $bench fehlt; erst build/release bauen (Ziel holdrim-bench)" >&2
  exit 1
fi
own_work=""
if [[ -n ${WORKDIR:-} ]]; then
  work=$WORKDIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/holdrim-peers-XXXXXX")
  own_work=$work
fi
cleanup() {
  rm -rf "$work/peer-repo" "$work/dd.out" "$work/restic-gross" "$work/borg-gross" "$work/zurueck" \
    "$work/fehlgeschlagen" "$work/fehler.txt"
  if [[ -n $own_work ]]; then rm -rf "$own_work"; fi
}
trap cleanup EXIT

large=$work/grosse-quelle
small=$work/viele-dateien

# Seconds of one command, as a decimal.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# The wall-clock seconds holdrim-bench reports for one scenario of its report.
scenario_seconds() {
  awk -v name="$2" '$0 == name {found=1} found && /Dauer:/ {print $2; exit}' "$1"
}

declare -a own_large own_small dd_large borg_large borg_small restic_large restic_small
have_borg=0
have_restic=0
command -v borg >/dev/null && have_borg=1
command -v restic >/dev/null && have_restic=1

borg_run() {
  rm -rf "$work/peer-repo"
  BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes borg init -e none "$work/peer-repo" >/dev/null 2>&1
  seconds env BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes borg create --compression zstd,3 \
    "$work/peer-repo::run" "$1"
}

restic_run() {
  rm -rf "$work/peer-repo"
  RESTIC_PASSWORD=peer-compare restic init -r "$work/peer-repo" >/dev/null 2>&1
  seconds env RESTIC_PASSWORD=peer-compare restic -r "$work/peer-repo" backup "$1"
}

for ((round = 1; round <= rounds; round++)); do
  echo "Runde $round von $rounds ..." >&2
  report=$work/report-$round.txt
  "$bench" run --workdir "$work" --scale klein >"$report"
  own_large+=("$(scenario_seconds "$report" "Eine große Quelle")")
  own_small+=("$(scenario_seconds "$report" "Viele kleine Dateien")")
  dd_large+=("$(seconds dd if="$large/abbild.bin" of="$work/dd.out" bs=4M conv=fsync)")
  rm -f "$work/dd.out"
  if ((have_borg)); then
    borg_large+=("$(borg_run "$large")")
    borg_small+=("$(borg_run "$small")")
  fi
  if ((have_restic)); then
    restic_large+=("$(restic_run "$large")")
    restic_small+=("$(restic_run "$small")")
  fi
done

cell() { if (($# == 0)); then echo "—"; else printf '%.2f s' "$(median "$@")"; fi; }
files_per_second() { printf '%.0f files/s' "$(echo "4000 / $(median "$@")" | bc -l)"; }

ratio=$(echo "$(median "${own_large[@]}") / $(median "${dd_large[@]}")" | bc -l)
echo
echo "Median von $rounds Runden, gleiche Daten, ein Lauf ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) Kerne)"
echo
echo "| | holdrim | borg (zstd,3, ohne Verschlüsselung) | restic | dd bs=4M conv=fsync |"
echo "|---|---|---|---|---|"
echo "| Eine große Quelle, 512 MiB | $(cell "${own_large[@]}") | $(cell "${borg_large[@]}") | $(cell "${restic_large[@]}") | $(cell "${dd_large[@]}") |"
echo "| Viele kleine Dateien, 4.000 / 62.5 MiB | $(cell "${own_small[@]}") ($(files_per_second "${own_small[@]}")) | $(cell "${borg_small[@]}") | $(cell "${restic_small[@]}") | — |"
echo
printf 'holdrim / dd (große Quelle): %.2f\n' "$ratio"
((have_borg)) || echo "borg ist nicht installiert; seine Spalte bleibt leer."
((have_restic)) || echo "restic ist nicht installiert; seine Spalte bleibt leer."

# ---- restore and check of the large source ------------------------------------------------------------

holdrim=$root/build/release/apps/holdrim/holdrim
if [[ ! -x $holdrim ]]; then
  echo "compare-peers: $holdrim fehlt; Wiederherstellung und Prüfung bleiben aus" >&2
  exit 0
fi
repo=$work/repo-gross
backup=$("$holdrim" backups --repository "$repo" --json | awk -F'"' '/"backup_id"/ {print $4; exit}')
out=$work/zurueck

# Seconds of one command that must succeed.
seconds_ok() {
  local start end
  start=$(date +%s.%N)
  if ! "$@" >/dev/null 2>"$work/fehler.txt"; then
    cat "$work/fehler.txt" >&2
    echo "compare-peers: $* schlug fehl" >&2
    touch "$work/fehlgeschlagen"
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

drop_caches() {
  sync
  if [[ -w /proc/sys/vm/drop_caches ]]; then echo 3 >/proc/sys/vm/drop_caches; else dropped=0; fi
}
dropped=1

export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
if ((have_restic)); then
  rm -rf "$work/restic-gross"
  restic init -r "$work/restic-gross" >/dev/null 2>&1
  restic -r "$work/restic-gross" backup "$large" >/dev/null 2>&1
fi
if ((have_borg)); then
  rm -rf "$work/borg-gross"
  borg init -e none "$work/borg-gross" >/dev/null 2>&1
  borg create --compression zstd,3 "$work/borg-gross::run" "$large" >/dev/null 2>&1
fi

declare -a own_restore dd_restore restic_restore borg_restore own_verify restic_verify borg_verify
for ((round = 1; round <= rounds; round++)); do
  echo "Wiederherstellung und Prüfung, Runde $round von $rounds ..." >&2
  rm -rf "$out"
  own_restore+=("$(seconds_ok "$holdrim" restore --repository "$repo" --backup "$backup" --target "$out")")
  rm -rf "$out" && mkdir -p "$out"
  dd_restore+=("$(seconds_ok dd if="$large/abbild.bin" of="$out/abbild.bin" bs=4M conv=fsync)")
  if ((have_restic)); then
    rm -rf "$out"
    restic_restore+=("$(seconds_ok restic -r "$work/restic-gross" restore latest --target "$out")")
  fi
  if ((have_borg)); then
    rm -rf "$out" && mkdir -p "$out"
    here=$PWD
    cd "$out"
    borg_restore+=("$(seconds_ok borg extract "$work/borg-gross::run")")
    cd "$here"
  fi
  rm -rf "$out"

  drop_caches
  own_verify+=("$(seconds_ok "$holdrim" verify --repository "$repo" --read-data)")
  if ((have_restic)); then
    drop_caches
    restic_verify+=("$(seconds_ok restic -r "$work/restic-gross" check --read-data)")
  fi
  if ((have_borg)); then
    drop_caches
    borg_verify+=("$(seconds_ok borg check --verify-data "$work/borg-gross")")
  fi
done

if [[ -e $work/fehlgeschlagen ]]; then
  echo "compare-peers: ein Lauf schlug fehl; die Zeiten taugen nicht zum Vergleich" >&2
  exit 1
fi

# Peak memory of one more restore, in MiB.
rm -rf "$out"
peak_kib=$(/usr/bin/time -f '%M' "$holdrim" restore --repository "$repo" --backup "$backup" --target "$out" 2>&1 >/dev/null | tail -1)
rm -rf "$out"

best() { if (($# == 0)); then echo "—"; else printf '%.2f s' "$(printf '%s\n' "$@" | sort -g | head -1)"; fi; }
best_value() { printf '%s\n' "$@" | sort -g | head -1; }

echo
echo "Bestwert von $rounds Runden, 512 MiB in einer Datei, gleiche Daten, ein Lauf"
echo
echo "| | holdrim | dd bs=4M conv=fsync | restic | borg |"
echo "|---|---|---|---|---|"
echo "| Wiederherstellung | $(best "${own_restore[@]}") | $(best "${dd_restore[@]}") | $(best "${restic_restore[@]}") | $(best "${borg_restore[@]}") |"
echo "| Prüfung aller Daten, Seitencache geleert | $(best "${own_verify[@]}") | — | $(best "${restic_verify[@]}") | $(best "${borg_verify[@]}") |"
echo
printf 'holdrim restore: %.2f der Geschwindigkeit von dd, höchstens %.1f MiB Speicher\n' \
  "$(echo "$(best_value "${dd_restore[@]}") / $(best_value "${own_restore[@]}")" | bc -l)" "$(echo "$peak_kib / 1024" | bc -l)"
if ((have_restic)); then
  printf 'holdrim verify --read-data: %.2f-mal so schnell wie restic check --read-data\n' \
    "$(echo "$(best_value "${restic_verify[@]}") / $(best_value "${own_verify[@]}")" | bc -l)"
fi
((dropped)) || echo "Der Seitencache liess sich nicht leeren (nur als root); die Prüfungen lasen aus dem Speicher."
