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
#
# Three more parts measure the holdrim program itself, every tool in turn, best of ROUNDS rounds:
# `holdrim backup` of both sources into a new repository beside dd, borg and restic; the rerun of an
# unchanged tree of 100,000 files of 1 KiB (each tool's first backup of it once, then ROUNDS reruns); and
# giving space back after 50 of 100 backups were forgotten: `holdrim prune` beside `borg compact` and
# `restic prune`, each on a fresh copy of a repository prepared once per WORKDIR (2,000 files of 16 KiB, 200
# of them rewritten before each backup). PARTS picks parts (default all):
#
#   PARTS="backup incremental prune" scripts/compare-peers.sh
#
# PARTS=trees (not in the default; TREES picks "echt", "klein" or both) puts whole trees side by side, each
# tool in turn, best of ROUNDS rounds,
# on two cores (taskset -c 0,1) and on all cores: a real tree (TREE_PATHS, default /usr/share and /etc, copied
# into WORKDIR once) and a generated one of SMALL_FILES (default 1,000,000) files of 64 to 264 bytes. For
# each: the first backup and the repository's size, an unchanged rerun and the size it added, ls, restore,
# and the check of all data with the page cache dropped, each with its peak memory. FORMAT=1 or 2 picks the
# format of holdrim's repositories (default: what holdrim init creates).
#
# PARTS=scale (not in the default) shows how each tool grows with the tree: generated trees of SCALE_FILES
# (default "1000000 4000000") files of 64 to 264 bytes in 1,000 directories, each tool in turn, SCALE_ROUNDS
# rounds (default 1), the best kept (SCALE_TOOLS picks some of "holdrim restic borg"): the first backup, an unchanged rerun, ls, the check of all data (page
# cache dropped), restore, forgetting the first backup and giving its space back (holdrim prune, restic
# prune, borg compact), each with its seconds and peak memory, and the first backup's time per file. As root
# the trees, the restores and the repositories lie on an ext4 image mounted in WORKDIR whose small files are
# kept inside their inodes (inline_data), so that 4,000,000 files need about 5 GiB instead of 16; SCALE_IMAGE=0
# keeps them on WORKDIR's own file system.
#
# PARTS=largeindex (not in the default) measures a backup that adds 1 GiB of new data to a repository of
# format 2 whose index already holds LARGE_INDEX_CHUNKS (default 20,000,000) chunks: the index file is written
# by this script from the layout of docs/repository-format.md (its records name a pack that is not there,
# which a backup of new data never reads), and the backup's seconds and peak memory are shown beside the same
# backup into an empty repository. Only holdrim: restic's and borg's indexes are encrypted and authenticated
# documents that cannot be made up from outside.
#
# PARTS=s3 (not in the default) puts holdrim's repository in object storage beside restic's S3 backend, on one
# radosgw of the tests' single-node Ceph cluster (started for the run by build/release/tests/objectstore/
# ceph_cluster_run and stopped at the end; the Ceph packages must be installed), each tool in a bucket of its
# own for every round, the tools taking turns, best of ROUNDS rounds: the backup and the restore of the real
# tree (the one of PARTS=trees: WORKDIR/baum-echt, TREE_PATHS or /usr/share and /etc, copied once) and of the
# 512 MiB file, and the check of all data (holdrim verify --read-data, restic check --read-data). Beside the
# times the peak memory of each command and the number of requests it sent, counted in radosgw's own log for
# the tool's bucket (holdrim's --json tells the same figure from its side).
set -euo pipefail

rounds=${ROUNDS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/release/apps/holdrim-bench/holdrim-bench
holdrim=$root/build/release/apps/holdrim/holdrim
parts=" ${PARTS:-bench restore backup incremental prune} "
want() { [[ $parts == *" $1 "* ]]; }
for program in "$bench" "$holdrim"; do
  if [[ ! -x $program ]]; then
    echo "compare-peers: $program fehlt; erst build/release bauen (Ziele holdrim-bench und holdrim)" >&2
    exit 1
  fi
done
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

best() { if (($# == 0)); then echo "—"; else printf '%.2f s' "$(printf '%s\n' "$@" | sort -g | head -1)"; fi; }
best_value() { printf '%s\n' "$@" | sort -g | head -1; }

# ---- holdrim-bench beside dd and the peers ----------------------------------------------------------

part_bench() {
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
}

# ---- restore and check of the large source ---------------------------------------------------------------

part_restore() {
  # ---- restore and check of the large source ------------------------------------------------------------

  ensure_bench_sources
  # holdrim's own repository of the large source, in the format holdrim init creates (or FORMAT), as the
  # peers get theirs below; holdrim-bench's repository stays in format 1.
  repo=$work/repo-gross-init
  rm -rf "$repo"
  "$holdrim" init --repository "$repo" ${FORMAT:+--format "$FORMAT"} >/dev/null
  "$holdrim" backup --repository "$repo" --id gross "$large" >/dev/null
  backup=gross
  out=$work/zurueck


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
  # Each restore starts on a quiet disk: what the tool before it (or a backup) left to be written back is
  # written first, so that nobody's restore pays for another's data.
  for ((round = 1; round <= rounds; round++)); do
    echo "Wiederherstellung und Prüfung, Runde $round von $rounds ..." >&2
    rm -rf "$out" && sync
    own_restore+=("$(seconds_ok "$holdrim" restore --repository "$repo" --backup "$backup" --target "$out")")
    rm -rf "$out" && mkdir -p "$out" && sync
    dd_restore+=("$(seconds_ok dd if="$large/abbild.bin" of="$out/abbild.bin" bs=4M conv=fsync)")
    if ((have_restic)); then
      rm -rf "$out" && sync
      restic_restore+=("$(seconds_ok restic -r "$work/restic-gross" restore latest --target "$out")")
    fi
    if ((have_borg)); then
      rm -rf "$out" && mkdir -p "$out" && sync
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
}

# ---- holdrim backup beside dd and the peers -------------------------------------------------------------

# The sources of holdrim-bench, prepared by one run of it where they are missing.
ensure_bench_sources() {
  if [[ ! -f $large/abbild.bin || ! -d $small ]]; then
    echo "Quellen vorbereiten (holdrim-bench) ..." >&2
    "$bench" run --workdir "$work" --scale klein >/dev/null
  fi
}

# A fresh repository of each tool, then one timed backup of $2 into it; $1 names the tool.
fresh_backup() {
  rm -rf "$work/peer-repo"
  case $1 in
    holdrim)
      "$holdrim" init --repository "$work/peer-repo" ${FORMAT:+--format "$FORMAT"} >/dev/null
      sync
      seconds_ok "$holdrim" backup --repository "$work/peer-repo" "$2"
      ;;
    borg)
      borg init -e none "$work/peer-repo" >/dev/null 2>&1
      sync
      seconds_ok borg create --compression zstd,3 "$work/peer-repo::run" "$2"
      ;;
    restic)
      restic init -r "$work/peer-repo" >/dev/null 2>&1
      sync
      seconds_ok restic -r "$work/peer-repo" backup "$2"
      ;;
  esac
}

part_backup() {
  ensure_bench_sources
  export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  local -a h_large h_small d_large b_large b_small r_large r_small
  for ((round = 1; round <= rounds; round++)); do
    echo "holdrim backup, Runde $round von $rounds ..." >&2
    h_large+=("$(fresh_backup holdrim "$large")")
    sync
    d_large+=("$(seconds_ok dd if="$large/abbild.bin" of="$work/dd.out" bs=4M conv=fsync)")
    rm -f "$work/dd.out"
    if ((have_borg)); then b_large+=("$(fresh_backup borg "$large")"); fi
    if ((have_restic)); then r_large+=("$(fresh_backup restic "$large")"); fi
    h_small+=("$(fresh_backup holdrim "$small")")
    if ((have_borg)); then b_small+=("$(fresh_backup borg "$small")"); fi
    if ((have_restic)); then r_small+=("$(fresh_backup restic "$small")"); fi
  done
  rm -rf "$work/peer-repo"
  echo
  echo "holdrim backup: Bestwert von $rounds Runden, die Werkzeuge abwechselnd, jedes in ein neues Repository"
  echo
  echo "| | holdrim backup | dd bs=4M conv=fsync | borg (zstd,3, ohne Verschlüsselung) | restic |"
  echo "|---|---|---|---|---|"
  echo "| Eine große Quelle, 512 MiB | $(best "${h_large[@]}") | $(best "${d_large[@]}") | $(best "${b_large[@]}") | $(best "${r_large[@]}") |"
  echo "| Viele kleine Dateien, 4.000 / 62.5 MiB | $(best "${h_small[@]}") | — | $(best "${b_small[@]}") | $(best "${r_small[@]}") |"
  echo
  printf 'holdrim backup / dd (große Quelle): %.2f (Ziel: höchstens 1.2)\n' \
    "$(echo "$(best_value "${h_large[@]}") / $(best_value "${d_large[@]}")" | bc -l)"
  if ((have_borg)); then
    printf 'holdrim backup / borg (kleine Dateien): %.2f (Ziel: höchstens 0.8)\n' \
      "$(echo "$(best_value "${h_small[@]}") / $(best_value "${b_small[@]}")" | bc -l)"
  fi
}

# ---- incremental rerun of an unchanged tree of 100,000 small files --------------------------------------

part_incremental() {
  local tree=$work/hunderttausend
  if [[ ! -f $tree/.fertig ]]; then
    echo "100.000 kleine Dateien anlegen ..." >&2
    rm -rf "$tree"
    # 1,000 directories of 100 files of 1 KiB each, half random (so that every file is its own chunk).
    python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    path = os.path.join(root, f"d{d:04d}")
    os.makedirs(path)
    for f in range(100):
        with open(os.path.join(path, f"f{f:03d}"), "wb") as out:
            out.write(os.urandom(512) + bytes(512))
PY
    touch "$tree/.fertig"
  fi
  export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  local -a h_first b_first r_first h_again b_again r_again
  rm -rf "$work/inc-holdrim" "$work/inc-borg" "$work/inc-restic"
  echo "Erste Sicherung der 100.000 Dateien ..." >&2
  "$holdrim" init --repository "$work/inc-holdrim" >/dev/null
  h_first+=("$(seconds_ok "$holdrim" backup --repository "$work/inc-holdrim" "$tree")")
  if ((have_borg)); then
    borg init -e none "$work/inc-borg" >/dev/null 2>&1
    b_first+=("$(seconds_ok borg create --compression zstd,3 "$work/inc-borg::run0" "$tree")")
  fi
  if ((have_restic)); then
    restic init -r "$work/inc-restic" >/dev/null 2>&1
    r_first+=("$(seconds_ok restic -r "$work/inc-restic" backup "$tree")")
  fi
  for ((round = 1; round <= rounds; round++)); do
    echo "Erneute Sicherung ohne Änderung, Runde $round von $rounds ..." >&2
    h_again+=("$(seconds_ok "$holdrim" backup --repository "$work/inc-holdrim" "$tree")")
    if ((have_borg)); then b_again+=("$(seconds_ok borg create --compression zstd,3 "$work/inc-borg::run$round" "$tree")"); fi
    if ((have_restic)); then r_again+=("$(seconds_ok restic -r "$work/inc-restic" backup "$tree")"); fi
  done
  local peak_kib
  peak_kib=$(/usr/bin/time -f '%M' "$holdrim" backup --repository "$work/inc-holdrim" "$tree" 2>&1 >/dev/null | tail -1)
  echo
  echo "100.000 Dateien zu 1 KiB in 1.000 Verzeichnissen: erste Sicherung einmal, erneute Sicherung ohne Änderung Bestwert von $rounds Runden, abwechselnd"
  echo
  echo "| | holdrim | borg | restic |"
  echo "|---|---|---|---|"
  echo "| Erste Sicherung | $(best "${h_first[@]}") | $(best "${b_first[@]}") | $(best "${r_first[@]}") |"
  echo "| Erneut, unverändert | $(best "${h_again[@]}") | $(best "${b_again[@]}") | $(best "${r_again[@]}") |"
  echo
  printf 'holdrim backup (erneut, unverändert): höchstens %.0f MiB Speicher\n' "$(echo "$peak_kib / 1024" | bc -l)"
}

# ---- prune of a repository with 100 backups, half of them forgotten --------------------------------------

part_prune() {
  local src=$work/wechselnd prepared=$work/prune-vorlage
  export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  if [[ ! -f $prepared/.fertig ]]; then
    echo "100 Sicherungen je Werkzeug anlegen ..." >&2
    rm -rf "$src" "$prepared"
    mkdir -p "$prepared"
    # 2,000 files of 16 KiB; before each backup the first 100 get new content (so that every backup has 100
    # chunks of its own, which go with it) and another 100 in turn (kept by the next backup), the rest is
    # shared with the others.
    python3 - "$src" 0 <<'PY'
import os, sys
root = sys.argv[1]
for f in range(2000):
    d = os.path.join(root, f"d{f // 100:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{f:04d}"), "wb") as out:
        out.write(os.urandom(16384))
PY
    "$holdrim" init --repository "$prepared/holdrim" >/dev/null
    if ((have_borg)); then borg init -e none "$prepared/borg" >/dev/null 2>&1; fi
    if ((have_restic)); then restic init -r "$prepared/restic" >/dev/null 2>&1; fi
    local n
    for ((n = 1; n <= 100; n++)); do
      python3 - "$src" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(200):
    f = i if i < 100 else 100 + (n * 100 + i) % 1900
    with open(os.path.join(root, f"d{f // 100:02d}", f"f{f:04d}"), "wb") as out:
        out.write(os.urandom(16384))
PY
      "$holdrim" backup --repository "$prepared/holdrim" --id "b$(printf %03d "$n")" "$src" >/dev/null
      if ((have_borg)); then borg create --compression zstd,3 "$prepared/borg::b$(printf %03d "$n")" "$src" >/dev/null 2>&1; fi
      if ((have_restic)); then restic -r "$prepared/restic" backup --tag "b$(printf %03d "$n")" "$src" >/dev/null 2>&1; fi
    done
    # Every other backup goes, the odd ones.
    local ids=() n3
    for ((n = 1; n <= 100; n += 2)); do ids+=("b$(printf %03d "$n")"); done
    local args=()
    for n3 in "${ids[@]}"; do args+=(--backup "$n3"); done
    "$holdrim" forget --repository "$prepared/holdrim" "${args[@]}" >/dev/null
    if ((have_borg)); then
      borg delete "$prepared/borg" "${ids[@]}" >/dev/null 2>&1
    fi
    if ((have_restic)); then
      local tags=()
      for n3 in "${ids[@]}"; do tags+=(--tag "$n3"); done
      # restic forget --tag a --tag b selects snapshots with any of the tags.
      local snaps
      snaps=$(restic -r "$prepared/restic" snapshots --json "${tags[@]}" | python3 -c 'import json,sys; print(" ".join(s["short_id"] for s in json.load(sys.stdin)))')
      # shellcheck disable=SC2086
      restic -r "$prepared/restic" forget $snaps >/dev/null 2>&1
    fi
    touch "$prepared/.fertig"
  fi
  local -a h_prune b_prune r_prune
  local peak_kib chunks
  for ((round = 1; round <= rounds; round++)); do
    echo "Aufräumen, Runde $round von $rounds ..." >&2
    rm -rf "$work/prune-lauf" && cp -a "$prepared/holdrim" "$work/prune-lauf" && sync
    h_prune+=("$(seconds_ok "$holdrim" prune --repository "$work/prune-lauf")")
    if ((have_borg)); then
      rm -rf "$work/prune-lauf" && cp -a "$prepared/borg" "$work/prune-lauf" && sync
      b_prune+=("$(seconds_ok borg compact "$work/prune-lauf")")
    fi
    if ((have_restic)); then
      rm -rf "$work/prune-lauf" && cp -a "$prepared/restic" "$work/prune-lauf" && sync
      r_prune+=("$(seconds_ok restic -r "$work/prune-lauf" prune)")
    fi
  done
  rm -rf "$work/prune-lauf" && cp -a "$prepared/holdrim" "$work/prune-lauf"
  chunks=$(find "$work/prune-lauf/chunks" -type f | wc -l)
  peak_kib=$(/usr/bin/time -f '%M' "$holdrim" prune --repository "$work/prune-lauf" 2>&1 >/dev/null | tail -1)
  rm -rf "$work/prune-lauf"
  echo
  echo "Aufräumen nach dem Vergessen von 50 der 100 Sicherungen (2.000 Dateien zu 16 KiB, je Sicherung 200 neu): Bestwert von $rounds Runden, abwechselnd, jede auf einer frischen Kopie"
  echo
  echo "| holdrim prune | borg compact | restic prune |"
  echo "|---|---|---|"
  echo "| $(best "${h_prune[@]}") | $(best "${b_prune[@]}") | $(best "${r_prune[@]}") |"
  echo
  printf 'holdrim prune: höchstens %.1f MiB Speicher bei %d Chunks vorher\n' "$(echo "$peak_kib / 1024" | bc -l)" "$chunks"
}

# ---- whole trees: a real one and a generated one of many small files -------------------------------------

# The real tree: TREE_PATHS (default /usr/share and /etc) copied once into WORKDIR, so that every tool reads
# the same bytes and nothing changes under it between the rounds. The generated tree: SMALL_FILES files
# (default 1,000,000) of 64 to 264 random bytes in 1,000 directories.
prepare_trees() {
  local real=$work/baum-echt small=$work/baum-klein count=${SMALL_FILES:-1000000}
  if [[ ! -f $real/.fertig ]]; then
    echo "Echten Baum kopieren (${TREE_PATHS:-/usr/share /etc}) ..." >&2
    rm -rf "$real" && mkdir -p "$real"
    local p
    for p in ${TREE_PATHS:-/usr/share /etc}; do cp -a "$p" "$real/$(basename "$p")"; done
    touch "$real/.fertig"
  fi
  if [[ ! -f $small/.fertig-$count ]]; then
    echo "$count kleine Dateien anlegen ..." >&2
    rm -rf "$small"
    python3 - "$small" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
per = max(1, count // 1000)
for i in range(count):
    d = os.path.join(root, f"d{i // per:04d}")
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i % per:05d}"), "wb") as out:
        out.write(os.urandom(64 + i % 201))
PY
    touch "$small/.fertig-$count"
  fi
}

# One measured command: "<seconds> <peak KiB>" on standard output; a failure marks the run as failed.
measured() {
  local out
  if ! out=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null); then
    printf '%s\n' "$out" | tail -5 >&2
    echo "compare-peers: $* schlug fehl" >&2
    touch "$work/fehlgeschlagen"
  fi
  printf '%s\n' "$out" | tail -1
}

du_kib() { du -sk "$1" | awk '{print $1}'; }

# All figures of one tool on one tree under one processor setting ($3: "" or "taskset -c 0,1"), one round.
# Appends "figure tool seconds kib" lines to $work/baum-werte.
tree_round() {
  local tool=$1 tree=$2 cpus=$3 repo=$work/baum-repo out=$work/baum-zurueck size
  # shellcheck disable=SC2206
  local pin=($cpus)
  rm -rf "$repo" "$out" && sync
  case $tool in
    holdrim)
      "$holdrim" init --repository "$repo" ${FORMAT:+--format "$FORMAT"} >/dev/null
      echo "first $tool $(measured "${pin[@]}" "$holdrim" backup --repository "$repo" --id erste "$tree")"
      size=$(du_kib "$repo")
      echo "size $tool $size 0"
      echo "rerun $tool $(measured "${pin[@]}" "$holdrim" backup --repository "$repo" --id zweite "$tree")"
      echo "added $tool $(($(du_kib "$repo") - size)) 0"
      echo "ls $tool $(measured "${pin[@]}" "$holdrim" ls --repository "$repo" --backup zweite)"
      sync
      echo "restore $tool $(measured "${pin[@]}" "$holdrim" restore --repository "$repo" --backup zweite --target "$out")"
      rm -rf "$out"
      drop_caches
      echo "verify $tool $(measured "${pin[@]}" "$holdrim" verify --repository "$repo" --read-data)"
      ;;
    restic)
      restic init -r "$repo" >/dev/null 2>&1
      echo "first $tool $(measured "${pin[@]}" restic -r "$repo" backup "$tree")"
      size=$(du_kib "$repo")
      echo "size $tool $size 0"
      echo "rerun $tool $(measured "${pin[@]}" restic -r "$repo" backup "$tree")"
      echo "added $tool $(($(du_kib "$repo") - size)) 0"
      echo "ls $tool $(measured "${pin[@]}" restic -r "$repo" ls latest)"
      sync
      echo "restore $tool $(measured "${pin[@]}" restic -r "$repo" restore latest --target "$out")"
      rm -rf "$out"
      drop_caches
      echo "verify $tool $(measured "${pin[@]}" restic -r "$repo" check --read-data)"
      ;;
    borg)
      borg init -e none "$repo" >/dev/null 2>&1
      echo "first $tool $(measured "${pin[@]}" borg create --compression zstd,3 "$repo::erste" "$tree")"
      size=$(du_kib "$repo")
      echo "size $tool $size 0"
      echo "rerun $tool $(measured "${pin[@]}" borg create --compression zstd,3 "$repo::zweite" "$tree")"
      echo "added $tool $(($(du_kib "$repo") - size)) 0"
      echo "ls $tool $(measured "${pin[@]}" borg list "$repo::zweite")"
      sync
      mkdir -p "$out"
      echo "restore $tool $(cd "$out" && measured "${pin[@]}" borg extract "$repo::zweite")"
      rm -rf "$out"
      drop_caches
      echo "verify $tool $(measured "${pin[@]}" borg check --verify-data "$repo")"
      ;;
  esac
  rm -rf "$repo" "$out"
}

part_trees() {
  prepare_trees
  export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  local tools=(holdrim) tree name cpus label tool round figure
  ((have_restic)) && tools+=(restic)
  ((have_borg)) && tools+=(borg)
  for name in ${TREES:-echt klein}; do
    tree=$work/baum-$name
    for cpus in "taskset -c 0,1" ""; do
      label=${cpus:+2 Kerne}
      label=${label:-alle $(nproc) Kerne}
      : >"$work/baum-werte"
      # The tree is read once before the rounds, so that the first tool of a round does not pay for reading
      # it from the disk while the others find it in the page cache.
      find "$tree" -type f -print0 | xargs -0 -P 8 -n 256 cat >/dev/null
      for ((round = 1; round <= rounds; round++)); do
        for tool in "${tools[@]}"; do
          echo "Baum $name, $label, $tool, Runde $round von $rounds ..." >&2
          tree_round "$tool" "$tree" "$cpus" | tee -a "$work/baum-werte" >&2
        done
      done
      echo
      echo "Baum \"$name\" ($(find "$tree" -type f | wc -l) Dateien, $(($(du_kib "$tree") / 1024)) MiB), $label: Bestwert von $rounds Runden, die Werkzeuge abwechselnd (Sekunden; höchster Speicher)"
      echo
      printf '| |'; for tool in "${tools[@]}"; do printf ' %s |' "$tool"; done; echo
      printf '|---|'; for tool in "${tools[@]}"; do printf '%s' '---|'; done; echo
      for figure in first rerun ls restore verify; do
        printf '| %s |' "$figure"
        for tool in "${tools[@]}"; do
          awk -v f="$figure" -v t="$tool" '$1 == f && $2 == t {print $3, $4}' "$work/baum-werte" | sort -g | head -1 |
            awk '{printf " %.2f s; %.0f MiB |", $1, $2 / 1024}'
        done
        echo
      done
      for figure in size added; do
        printf '| %s (MiB) |' "$figure"
        for tool in "${tools[@]}"; do
          awk -v f="$figure" -v t="$tool" '$1 == f && $2 == t {print $3}' "$work/baum-werte" | sort -g | head -1 |
            awk '{printf " %.1f |", $1 / 1024}'
        done
        echo
      done
    done
  done
  ((dropped)) || echo "Der Seitencache liess sich nicht leeren (nur als root); die Prüfungen lasen aus dem Speicher."
}

# ---- how each tool grows with the tree ---------------------------------------------------------------------

# SCALE_FILES files of 64 to 264 random bytes in 1,000 directories, made once per count.
make_small_tree() {
  local dir=$1 count=$2
  [[ -f $dir/.fertig-$count ]] && return
  echo "$count kleine Dateien anlegen ..." >&2
  rm -rf "$dir"
  python3 - "$dir" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
per = max(1, count // 1000)
for i in range(count):
    d = os.path.join(root, f"d{i // per:04d}")
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i % per:05d}"), "wb") as out:
        out.write(os.urandom(64 + i % 201))
PY
  touch "$dir/.fertig-$count"
}

# The ext4 image the scale trees lie on (as root, unless SCALE_IMAGE=0): inodes of 512 bytes keep a file of up
# to about 300 bytes inside its inode, blocks of 1 KiB keep the directories small; inodes for two copies of
# every tree (the tree and its restore) and room for the repositories.
scale_place() {
  local largest=0 total=0 count
  for count in ${SCALE_FILES:-1000000 4000000}; do
    ((count > largest)) && largest=$count
    total=$((total + count))
  done
  scale_root=$work/skala
  if [[ ${SCALE_IMAGE:-1} == 0 || $EUID -ne 0 ]]; then
    mkdir -p "$scale_root"
    return
  fi
  if ! mountpoint -q "$scale_root"; then
    # Every tree stays on the image, and the largest is restored beside them.
    local inodes=$((total + largest + 200000)) image=$work/skala.img
    if [[ ! -f $image.fertig-$total-$largest ]]; then
      rm -f "$image" "$image".fertig-*
      truncate -s $((inodes / 1024 * 1536 + 16 * 1024 * 1024))K "$image"
      mkfs.ext4 -q -F -b 1024 -I 512 -N "$inodes" -O inline_data,^has_journal "$image"
      touch "$image.fertig-$total-$largest"
    fi
    mkdir -p "$scale_root"
    mount -o loop,noatime,discard "$image" "$scale_root"
    scale_mounted=1
  fi
}
scale_mounted=0
scale_unmount() {
  if ((scale_mounted)); then umount "$work/skala" || true; fi
  scale_mounted=0
}

# All figures of one tool on one tree, one round: "figure tool seconds kib" lines.
scale_round() {
  local tool=$1 tree=$2 repo=$scale_root/repo out=$scale_root/zurueck first
  rm -rf "$repo" "$out" && sync
  case $tool in
    holdrim)
      "$holdrim" init --repository "$repo" ${FORMAT:+--format "$FORMAT"} >/dev/null
      echo "first $tool $(measured "$holdrim" backup --repository "$repo" --id erste "$tree")"
      echo "rerun $tool $(measured "$holdrim" backup --repository "$repo" --id zweite "$tree")"
      echo "ls $tool $(measured "$holdrim" ls --repository "$repo" --backup zweite)"
      drop_caches
      echo "verify $tool $(measured "$holdrim" verify --repository "$repo" --read-data)"
      sync
      echo "restore $tool $(measured "$holdrim" restore --repository "$repo" --backup zweite --target "$out")"
      rm -rf "$out" && sync
      echo "forget $tool $(measured "$holdrim" forget --repository "$repo" --backup erste)"
      echo "prune $tool $(measured "$holdrim" prune --repository "$repo")"
      ;;
    restic)
      restic init -r "$repo" >/dev/null 2>&1
      echo "first $tool $(measured restic -r "$repo" backup "$tree")"
      first=$(restic -r "$repo" snapshots --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["short_id"])')
      echo "rerun $tool $(measured restic -r "$repo" backup "$tree")"
      echo "ls $tool $(measured restic -r "$repo" ls latest)"
      drop_caches
      echo "verify $tool $(measured restic -r "$repo" check --read-data)"
      sync
      echo "restore $tool $(measured restic -r "$repo" restore latest --target "$out")"
      rm -rf "$out" && sync
      echo "forget $tool $(measured restic -r "$repo" forget "$first")"
      echo "prune $tool $(measured restic -r "$repo" prune)"
      ;;
    borg)
      borg init -e none "$repo" >/dev/null 2>&1
      echo "first $tool $(measured borg create --compression zstd,3 "$repo::erste" "$tree")"
      echo "rerun $tool $(measured borg create --compression zstd,3 "$repo::zweite" "$tree")"
      echo "ls $tool $(measured borg list "$repo::zweite")"
      drop_caches
      echo "verify $tool $(measured borg check --verify-data "$repo")"
      sync
      mkdir -p "$out"
      echo "restore $tool $(cd "$out" && measured borg extract "$repo::zweite")"
      rm -rf "$out" && sync
      echo "forget $tool $(measured borg delete "$repo::erste")"
      echo "prune $tool $(measured borg compact "$repo")"
      ;;
  esac
  rm -rf "$repo" "$out"
}

part_scale() {
  scale_place
  trap 'scale_unmount; cleanup' EXIT
  export RESTIC_PASSWORD=peer-compare BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  local tools=() count tree tool round figure
  for tool in ${SCALE_TOOLS:-holdrim restic borg}; do
    case $tool in
      holdrim) tools+=(holdrim) ;;
      restic) ((have_restic)) && tools+=(restic) ;;
      borg) ((have_borg)) && tools+=(borg) ;;
    esac
  done
  : >"$work/skala-werte"
  for count in ${SCALE_FILES:-1000000 4000000}; do
    tree=$scale_root/baum-$count
    make_small_tree "$tree" "$count"
    for ((round = 1; round <= ${SCALE_ROUNDS:-1}; round++)); do
      for tool in "${tools[@]}"; do
        echo "Skala $count Dateien, $tool, Runde $round ..." >&2
        scale_round "$tool" "$tree" | sed "s/^/$count /" | tee -a "$work/skala-werte" >&2
      done
    done
  done
  echo
  echo "Wachstum mit dem Baum (Dateien von 64 bis 264 Byte in 1.000 Verzeichnissen, $(nproc) Kerne$( ((scale_mounted)) && echo ", ext4-Abbild mit inline_data")): Bestwert von ${SCALE_ROUNDS:-1} Runden (Sekunden; höchster Speicher)"
  echo
  printf '| | Dateien |'; for tool in "${tools[@]}"; do printf ' %s |' "$tool"; done; echo
  printf '|---|---|'; for tool in "${tools[@]}"; do printf '%s' '---|'; done; echo
  for figure in first rerun ls verify restore forget prune; do
    for count in ${SCALE_FILES:-1000000 4000000}; do
      printf '| %s | %s |' "$figure" "$count"
      for tool in "${tools[@]}"; do
        awk -v c="$count" -v f="$figure" -v t="$tool" '$1 == c && $2 == f && $3 == t {print $4, $5}' "$work/skala-werte" |
          sort -g | head -1 | awk '{printf " %.2f s; %.0f MiB |", $1, $2 / 1024}'
      done
      echo
    done
  done
  for count in ${SCALE_FILES:-1000000 4000000}; do
    printf '| Zeit je Datei (erste Sicherung) | %s |' "$count"
    for tool in "${tools[@]}"; do
      awk -v c="$count" -v t="$tool" '$1 == c && $2 == "first" && $3 == t {print $4}' "$work/skala-werte" |
        sort -g | head -1 | awk -v c="$count" '{printf " %.1f µs |", $1 * 1e6 / c}'
    done
    echo
  done
  ((dropped)) || echo "Der Seitencache liess sich nicht leeren (nur als root); die Prüfungen lasen aus dem Speicher."
  scale_unmount
}

# ---- a backup into a repository whose index already holds many chunks ----------------------------------

# Writes one index file of format 2 (docs/repository-format.md, section 5) naming `count` made-up chunks in
# one pack that does not exist; prints its index id. Lookup keys are the identifiers (a repository without
# data key), spread evenly over the key space with random low bytes, so that they come out sorted.
write_generated_index() {
  python3 - "$1" "$2" <<'PY'
import hashlib, os, struct, sys
directory, count = sys.argv[1], int(sys.argv[2])
k = 256
filter_bytes = ((count * 10 + 511) // 512) * 64
blocks = filter_bytes // 64
bloom = bytearray(filter_bytes)
samples = []
tmp = os.path.join(directory, ".tmp-generated-index")
h = hashlib.sha256()
step = (1 << 256) // count
with open(tmp, "wb") as out:
    def put(b):
        h.update(b)
        out.write(b)
    put(b"HRIX" + bytes([1, 0, 0, 0]) + bytes(16))
    put(hashlib.sha256(b"generated pack").digest())
    chunk = bytearray()
    for i in range(count):
        low = int.from_bytes(os.urandom(12), "big") % step
        key = (i * step + low).to_bytes(32, "big")
        if i % k == 0:
            samples.append(key)
        chunk += key + struct.pack("<IIII", 0, i % (1 << 24), 100, 80)
        a = int.from_bytes(key[0:8], "little")
        b = int.from_bytes(key[8:16], "little")
        base = (a % blocks) * 64
        for t in range(7):
            bit = (b >> (9 * t)) % 512
            bloom[base + bit // 8] |= 1 << (bit % 8)
        if len(chunk) >= 48 * 65536:
            put(bytes(chunk))
            chunk.clear()
    put(bytes(chunk))
    for s in samples:
        put(s)
    put(bytes(bloom))
    put(struct.pack("<IIQII", 0, 1, count, filter_bytes, k) + b"HRIX")
name = h.hexdigest()
os.rename(tmp, os.path.join(directory, name))
print(name)
PY
}

part_largeindex() {
  local count=${LARGE_INDEX_CHUNKS:-20000000} repo=$work/index-repo data=$work/index-daten kind
  mkdir -p "$data"
  if [[ ! -f $data/neu.bin ]]; then
    head -c $((1024 * 1024 * 1024)) /dev/urandom >"$data/neu.bin"
  fi
  : >"$work/index-werte"
  for ((round = 1; round <= rounds; round++)); do
    for kind in leer gross; do
      echo "Großer Index ($kind), Runde $round von $rounds ..." >&2
      rm -rf "$repo" && sync
      "$holdrim" init --repository "$repo" --format 2 >/dev/null
      if [[ $kind == gross ]]; then
        if [[ ! -f $work/index-$count.bin ]]; then
          echo "Index mit $count Chunks schreiben ..." >&2
          mkdir -p "$work/index-vorrat"
          name=$(write_generated_index "$work/index-vorrat" "$count")
          mv "$work/index-vorrat/$name" "$work/index-$count.bin"
          echo "$name" >"$work/index-$count.name"
        fi
        mkdir -p "$repo/chunkindex"
        cp "$work/index-$count.bin" "$repo/chunkindex/$(cat "$work/index-$count.name")"
      fi
      sync
      echo "$kind $(measured "$holdrim" backup --repository "$repo" --id neu "$data")" | tee -a "$work/index-werte" >&2
    done
  done
  rm -rf "$repo"
  echo
  echo "Sicherung von 1 GiB neuer Daten in ein Repository des Formats 2: Bestwert von $rounds Runden (Sekunden; höchster Speicher)"
  echo
  echo "| Index vorher | Sekunden | höchster Speicher |"
  echo "|---|---|---|"
  for kind in leer gross; do
    awk -v k="$kind" '$1 == k {print $2, $3}' "$work/index-werte" | sort -g | head -1 |
      awk -v k="$kind" -v c="$count" '{printf "| %s | %.2f | %.0f MiB |\n", (k == "leer" ? "leer" : c " Chunks"), $1, $2 / 1024}'
  done
}

# ---- the repository in object storage beside restic's S3 backend ---------------------------------------

# Starts the cluster for the run; sets ceph_* from what the program prints. It stops when its standard
# input closes (the coprocess's file descriptors go with this shell).
start_ceph() {
  local runner=$root/build/release/tests/objectstore/ceph_cluster_run line
  if [[ ! -x $runner ]]; then
    echo "compare-peers: $runner fehlt; erst build/release bauen (Ziel ceph_cluster_run)" >&2
    exit 1
  fi
  echo "Ceph-Verbund starten ..." >&2
  coproc CEPH { "$runner"; }
  while IFS= read -r line <&"${CEPH[0]}"; do
    case $line in
      CEPH_DIRECTORY=*) ceph_dir=${line#*=} ;;
      CEPH_HTTPS_PORT=*) ceph_port=${line#*=} ;;
      CEPH_CA_FILE=*) ceph_ca=${line#*=} ;;
      CEPH_ACCESS_KEY_ID=*) export AWS_ACCESS_KEY_ID=${line#*=} ;;
      CEPH_SECRET_ACCESS_KEY=*) export AWS_SECRET_ACCESS_KEY=${line#*=} ;;
      CEPH_READY=1) break ;;
    esac
  done
  if [[ -z ${ceph_port:-} ]]; then
    echo "compare-peers: der Ceph-Verbund startete nicht" >&2
    exit 1
  fi
  export AWS_DEFAULT_REGION=us-east-1
}

# Requests radosgw logged for a bucket since the log had $2 lines.
bucket_requests() {
  tail -n +"$(($2 + 1))" "$ceph_dir/client.rgw.log" | grep -cE "\"[A-Z]+ /$1[/ ?]" || true
}
log_lines() { wc -l <"$ceph_dir/client.rgw.log"; }

# One timed command against a bucket: appends its seconds to the array named $1, its requests to the array
# named $2 and its peak memory (KiB) to the array named $2_kib; $3 is the bucket, the rest the command.
s3_measured() {
  local -n times=$1 counts=$2 peaks=${2}_kib
  local bucket=$3 before figures
  shift 3
  sync
  before=$(log_lines)
  figures=$(measured "$@")
  times+=("${figures% *}")
  peaks+=("${figures#* }")
  sleep 0.2  # radosgw writes its log line after the answer
  counts+=("$(bucket_requests "$bucket" "$before")")
}

part_s3() {
  ensure_bench_sources
  local tree=$work/baum-echt
  if [[ ! -f $tree/.fertig ]]; then
    echo "Echten Baum kopieren (${TREE_PATHS:-/usr/share /etc}) ..." >&2
    rm -rf "$tree" && mkdir -p "$tree"
    local p
    for p in ${TREE_PATHS:-/usr/share /etc}; do cp -a "$p" "$tree/$(basename "$p")"; done
    touch "$tree/.fertig"
  fi
  tree=$(cd "$tree" && pwd -P)  # a tree linked into WORKDIR is backed up as the directory, not the link
  start_ceph
  export RESTIC_PASSWORD=peer-compare HOLDRIM_REPOSITORY=""
  local base=127.0.0.1:$ceph_port out=$work/zurueck
  local -a hb_tree hb_large hr_tree hr_large hv rb_tree rb_large rr_tree rr_large rv
  local -a nhb_tree nhb_large nhr_tree nhr_large nhv nrb_tree nrb_large nrr_tree nrr_large nrv
  local -a nhb_tree_kib nhb_large_kib nhr_tree_kib nhr_large_kib nhv_kib nrb_tree_kib nrb_large_kib \
    nrr_tree_kib nrr_large_kib nrv_kib
  local round kind src hb hr rb rr nhb nhr nrb nrr
  for ((round = 1; round <= rounds; round++)); do
    echo "Objektspeicher, Runde $round von $rounds ..." >&2
    for kind in tree large; do
      if [[ $kind == tree ]]; then src=$tree; else src=$large; fi
      hb=hb_$kind hr=hr_$kind rb=rb_$kind rr=rr_$kind nhb=nhb_$kind nhr=nhr_$kind nrb=nrb_$kind nrr=nrr_$kind
      local hbucket=holdrim-$kind-$round rbucket=restic-$kind-$round
      local hrepo=s3://$base/$hbucket rrepo=s3:https://$base/$rbucket
      "$holdrim" init --repository "$hrepo" --s3-ca-file "$ceph_ca" >/dev/null
      s3_measured "$hb" "$nhb" "$hbucket" "$holdrim" backup --repository "$hrepo" --s3-ca-file "$ceph_ca" --id run "$src"
      restic -r "$rrepo" --cacert "$ceph_ca" init >/dev/null 2>&1
      s3_measured "$rb" "$nrb" "$rbucket" restic -r "$rrepo" --cacert "$ceph_ca" backup "$src"
      rm -rf "$out" && sync
      s3_measured "$hr" "$nhr" "$hbucket" "$holdrim" restore --repository "$hrepo" --s3-ca-file "$ceph_ca" --backup run --target "$out"
      rm -rf "$out" && sync
      s3_measured "$rr" "$nrr" "$rbucket" restic -r "$rrepo" --cacert "$ceph_ca" restore latest --target "$out"
      rm -rf "$out"
      if [[ $kind == large ]]; then
        drop_caches
        s3_measured hv nhv "$hbucket" "$holdrim" verify --repository "$hrepo" --s3-ca-file "$ceph_ca" --read-data
        drop_caches
        s3_measured rv nrv "$rbucket" restic -r "$rrepo" --cacert "$ceph_ca" check --read-data
      fi
    done
  done
  ratio() { printf '%.2f' "$(echo "$(best_value "${!1}") / $(best_value "${!2}")" | bc -l)"; }
  fewest() { printf '%s\n' "$@" | sort -g | head -1; }
  # The smallest peak memory of the rounds (KiB in the arrays named $1 and $2), in MiB.
  peak() { printf '%d / %d MiB' $(($(fewest "${!1}") / 1024)) $(($(fewest "${!2}") / 1024)); }
  echo
  echo "Repository im Objektspeicher (radosgw auf 127.0.0.1, HTTPS): Bestwert von $rounds Runden, holdrim und restic abwechselnd, jedes in einen eigenen Bucket"
  echo
  echo "| | holdrim | restic (S3) | holdrim / restic | Anfragen holdrim | Anfragen restic | Spitzenspeicher holdrim / restic |"
  echo "|---|---|---|---|---|---|---|"
  echo "| Sicherung, echter Baum | $(best "${hb_tree[@]}") | $(best "${rb_tree[@]}") | $(ratio 'hb_tree[@]' 'rb_tree[@]') | $(fewest "${nhb_tree[@]}") | $(fewest "${nrb_tree[@]}") | $(peak 'nhb_tree_kib[@]' 'nrb_tree_kib[@]') |"
  echo "| Wiederherstellung, echter Baum | $(best "${hr_tree[@]}") | $(best "${rr_tree[@]}") | $(ratio 'hr_tree[@]' 'rr_tree[@]') | $(fewest "${nhr_tree[@]}") | $(fewest "${nrr_tree[@]}") | $(peak 'nhr_tree_kib[@]' 'nrr_tree_kib[@]') |"
  echo "| Sicherung, 512 MiB in einer Datei | $(best "${hb_large[@]}") | $(best "${rb_large[@]}") | $(ratio 'hb_large[@]' 'rb_large[@]') | $(fewest "${nhb_large[@]}") | $(fewest "${nrb_large[@]}") | $(peak 'nhb_large_kib[@]' 'nrb_large_kib[@]') |"
  echo "| Wiederherstellung, 512 MiB | $(best "${hr_large[@]}") | $(best "${rr_large[@]}") | $(ratio 'hr_large[@]' 'rr_large[@]') | $(fewest "${nhr_large[@]}") | $(fewest "${nrr_large[@]}") | $(peak 'nhr_large_kib[@]' 'nrr_large_kib[@]') |"
  echo "| Prüfung aller Daten (512 MiB) | $(best "${hv[@]}") | $(best "${rv[@]}") | $(ratio 'hv[@]' 'rv[@]') | $(fewest "${nhv[@]}") | $(fewest "${nrv[@]}") | $(peak 'nhv_kib[@]' 'nrv_kib[@]') |"
  echo
  echo "Ziele: Sicherung und Wiederherstellung höchstens 0.8 der Zeit von restic, die Prüfung höchstens 0.67, weniger Anfragen."
  ((dropped)) || echo "Der Seitencache liess sich nicht leeren (nur als root); die Prüfungen lasen aus dem Speicher."
  exec {CEPH[1]}>&-
  wait "$CEPH_PID" 2>/dev/null || true
}

for part in bench restore backup incremental prune trees scale largeindex s3; do
  if want "$part"; then "part_$part"; fi
done
if [[ -e $work/fehlgeschlagen ]]; then
  echo "compare-peers: ein Lauf schlug fehl; die Zeiten taugen nicht zum Vergleich" >&2
  exit 1
fi
