#!/usr/bin/env bash
# Builds the static libcurl, libpq and libssh2 that holdrim-proxmox links, from Debian's own source
# packages, with only what the program uses: libcurl speaks HTTP(S) over OpenSSL and resolves names through
# c-ares; libpq speaks TLS through OpenSSL; libssh2 uses OpenSSL for its cryptography. Debian's own
# libcurl.a and libpq.a reference GSSAPI and LDAP, which Debian ships only as shared libraries, so they
# cannot go into one static executable; Debian 12's libssh2 (1.10) signs RSA logins with SHA-1 only, which
# current OpenSSH servers refuse, so libssh2 comes from the source package of the next Debian release.
#
# Each library follows one upstream line (below). Within it the script takes the newest version that the
# signed package index offers now, so a security or point release that replaces a version in the archive
# does not stop a fresh machine; apt-get checks the downloaded files against that index. When the index no
# longer offers any version of a line, the script stops with a message: changing a line is a decision, not
# an accident.
#
# The archives are built once per machine into a cache outside the clone (HOLDRIM_DEPS_CACHE, default
# /var/cache/holdrim/deps), in a folder named after the versions actually built and a hash of this script,
# the compiler and the OpenSSL and c-ares headers; every clone on the machine reuses them. The build tree
# gets its own copy in build/deps. Which versions the index offers is looked up again only when the index
# itself changed (apt-get update), so a warm run takes a fraction of a second.
#
# The compiler output goes to build/deps-build.log and is shown only when the build fails.
set -euo pipefail

# The warm path below runs only two programs (stat and sha256sum): on a busy machine every started process
# costs tens of milliseconds.
script=${BASH_SOURCE[0]}
[[ $script == */* ]] || script=./$script
cd "${script%/*}/.."
here=$PWD
script=$here/scripts/${script##*/}

# Source package and upstream line of each library.
curl_package=curl
curl_line=7.88
pq_package=postgresql-15
pq_line=15
ssh2_package=libssh2
ssh2_line=1.11
# libssh2 1.11 comes from Debian 13; its source index is added beside this machine's own suites (source
# entries only: no binary package of that release is ever installed).
next_release=trixie

curl_configure=(
  --disable-shared --enable-static --with-pic --disable-dependency-tracking --disable-maintainer-mode
  --with-openssl --enable-ares --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
  --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb --disable-websockets --disable-netrc
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-libssh2 --without-libssh
  --without-wolfssh --without-librtmp --without-gssapi --without-libgsasl --without-hyper
)
pq_configure=(
  --with-ssl=openssl --without-readline --without-zlib --without-icu --without-gssapi --without-ldap
  --without-pam --without-systemd --without-selinux --without-llvm --without-libxml --without-libxslt
  --without-lz4 --without-zstd --without-perl --without-python --without-tcl --without-bonjour --disable-nls
)
ssh2_configure=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=OFF
  -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DLIBSSH2_NO_DEPRECATED=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_BUILD_TYPE=Release
)
build_cflags="-O2 -g0 -fPIC"

log=$here/build/deps-build.log
[ -d build ] || mkdir -p build

fail() {
  [ -s "$log" ] && cat "$log" >&2
  echo "build-static-deps: $*" >&2
  exit 1
}

sudo=""
[ "$EUID" -eq 0 ] || sudo=sudo

# Debian's source index beside the binary one: the same archives and suites as the entries for packages,
# and the same archives once more with the next release's suites (for libssh2).
add_source_entries() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || fail "der Codename dieser Debian-Version steht nicht in /etc/os-release"
  local entries=/etc/apt/sources.list.d/holdrim-deb-src.sources
  local next=/etc/apt/sources.list.d/holdrim-deb-src-$next_release.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | $sudo tee "$entries.new" >/dev/null
    awk -v from="$codename" -v to="$next_release" 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /(^|\n)Suites:/ {
           sub(/Types:[^\n]*/, "Types: deb-src")
           # Only the release itself and its security suite: "-updates" adds nothing for source builds.
           if (match($0, /Suites:[^\n]*/)) {
             n = split(substr($0, RSTART + 7, RLENGTH - 7), suites, " ")
             kept = ""
             for (i = 1; i <= n; i++)
               if (suites[i] == from || suites[i] == from "-security") {
                 s = suites[i]; sub(from, to, s); kept = kept " " s
               }
             if (kept == "") next
             $0 = substr($0, 1, RSTART - 1) "Suites:" kept substr($0, RSTART + RLENGTH)
           }
           print
         }' /etc/apt/sources.list.d/debian.sources | $sudo tee "$next.new" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    entries=/etc/apt/sources.list.d/holdrim-deb-src.list
    next=/etc/apt/sources.list.d/holdrim-deb-src-$next_release.list
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee "$entries.new" >/dev/null
    sed -n "s/^deb \\([^ ]*\\) $codename\\(-security\\)\\? /deb-src \\1 $next_release\\2 /p" /etc/apt/sources.list |
      $sudo tee "$next.new" >/dev/null
  else
    fail "keine Paketquellen gefunden (/etc/apt/sources.list.d/debian.sources oder /etc/apt/sources.list)"
  fi
  $sudo mv "$entries.new" "$entries"
  $sudo mv "$next.new" "$next"
  $sudo apt-get update -qq >>"$log" 2>&1 || fail "apt-get update schlug fehl (Protokoll: $log)"
}

# The versions of PACKAGE within upstream LINE that the source index offers, newest first.
versions_in_line() {  # versions_in_line PACKAGE LINE
  local v upstream
  # Not grep -q or head: an early exit would break apt-cache's pipe and fail the pipeline.
  for v in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u); do
    upstream=${v#*:}
    upstream=${upstream%-*}
    [ "$upstream" = "$2" ] || [ "${upstream#"$2".}" != "$upstream" ] || continue
    echo "$v"
  done | sort -r -V -u | paste -sd ' ' -
}

resolve_candidates() {
  curl_candidates=$(versions_in_line "$curl_package" "$curl_line")
  pq_candidates=$(versions_in_line "$pq_package" "$pq_line")
  ssh2_candidates=$(versions_in_line "$ssh2_package" "$ssh2_line")
}

offered() {  # offered PACKAGE: the versions the index lists, for the message
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | paste -sd ' ' -
}

# What the source index looks like: the names, sizes and times of its files. The versions chosen from it are
# remembered with it, so that they are looked up again only after the index changed.
index_state() {
  stat -c '%n %s %Y' /var/lib/apt/lists/*_Sources* 2>/dev/null || true
}

# Downloads and unpacks one source package into the current folder: the newest of the candidate versions
# that the archive serves (a mirror may list a version in its index before it carries its files). Prints the
# version fetched.
fetch_source() {  # fetch_source PACKAGE CANDIDATES...
  local package=$1 version dsc got
  shift
  for version in "$@"; do
    if apt-get source -qq "$package=$version" >>"$log" 2>&1; then
      dsc=${package}_${version#*:}.dsc
      [ -f "$dsc" ] || fail "das Quellpaket $package=$version brachte keine Datei $dsc"
      got=$(sed -n 's/^Version: //p' "$dsc")
      [ "$got" = "$version" ] || fail "das Quellpaket $package hat die Version $got statt der gewählten $version"
      echo "$version"
      return 0
    fi
    echo "build-static-deps: das Quellpaket $package=$version ist nicht erhältlich, die nächstältere Version wird versucht" >&2
  done
  fail "das Quellpaket $package liess sich in keiner der Versionen $* holen (Protokoll: $log)"
}

source_dir() {  # source_dir PACKAGE VERSION: the folder apt-get source unpacks into
  local upstream=${2#*:}
  echo "$1-${upstream%-*}"
}

build_curl() {  # build_curl SOURCE PREFIX LOG
  local src=$1 prefix=$2
  (
    cd "$src"
    # The last two Debian patches turn the tree into the GnuTLS and NSS flavours; Debian builds the
    # OpenSSL flavour without them, and so do we.
    patch -R -p1 -s < debian/patches/99_nss.patch
    patch -R -p1 -s < debian/patches/90_gnutls.patch
    CFLAGS="$build_cflags" ./configure --prefix="$prefix" "${curl_configure[@]}"
    make -C lib -j "$jobs"
    make -C lib install
    make -C include install
  ) >"$3" 2>&1
}

build_pq() {  # build_pq SOURCE PREFIX LOG
  local src=$1 prefix=$2
  (
    cd "$src"
    CFLAGS="$build_cflags" ./configure --prefix="$prefix" "${pq_configure[@]}"
    # libpq's make builds the two helper archives it needs (src/common and src/port, in their position
    # independent "_shlib" forms) on the way.
    make -C src/interfaces/libpq -j "$jobs" all-static-lib
    mkdir -p "$prefix/lib" "$prefix/include"
    cp src/interfaces/libpq/libpq.a src/common/libpgcommon_shlib.a src/port/libpgport_shlib.a "$prefix/lib/"
    cp src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h src/include/postgres_ext.h \
      src/include/pg_config_ext.h "$prefix/include/"
  ) >"$3" 2>&1
}

build_ssh2() {  # build_ssh2 SOURCE PREFIX LOG
  local src=$1 prefix=$2
  (
    # Two small fixes, both in what the SSH staging transport uses every time:
    # - With AES-GCM the MAC step is built into the cipher, and its stand-in MAC method leaves the key that
    #   the key exchange derived for it to be freed by nobody: 48 bytes per direction and connection, which
    #   the sanitizer builds report as a leak. The stand-in keeps no key, so it hands it back to be freed.
    # - Outgoing packets are encrypted one 16-byte block per cipher call, through a 32-byte buffer: for
    #   AES-GCM the calls cost several times more than the cipher itself, and staging an archive took three
    #   times the processor time of OpenSSH's client. The cipher call now works in place on any length, and
    #   with AES-GCM the rest of a packet after its first block goes in one call.
    patch -p1 -s -d "$src" <<'PATCH'
--- a/src/mac.c
+++ b/src/mac.c
@@ -491,8 +491,8 @@
 {
     (void)session;
     (void)key;
-    (void)free_key;
     (void)abstract;
+    *free_key = 1;
     return 0;
 }
 
--- a/src/openssl.c
+++ b/src/openssl.c
@@ -1025,7 +1025,6 @@
                       int encrypt, unsigned char *block, size_t blocksize,
                       int firstlast)
 {
-    unsigned char buf[EVP_MAX_BLOCK_LENGTH];
     int ret = 1;
     int rc = 1;
 
@@ -1046,8 +1045,7 @@
 
     (void)algo;
 
-    if(blocksize > sizeof(buf) ||
-       blocksize < (size_t)(aadlen + authenticationtag))
+    if(blocksize < (size_t)(aadlen + authenticationtag))
         return 1;
 
     cryptlen = (unsigned int)blocksize - aadlen - authenticationtag;
@@ -1081,9 +1079,9 @@
 
     if(cryptlen > 0) {
 #ifdef HAVE_OPAQUE_STRUCTS
-        ret = EVP_Cipher(*ctx, buf + aadlen, block + aadlen, cryptlen);
+        ret = EVP_Cipher(*ctx, block + aadlen, block + aadlen, cryptlen);
 #else
-        ret = EVP_Cipher(ctx, buf + aadlen, block + aadlen, cryptlen);
+        ret = EVP_Cipher(ctx, block + aadlen, block + aadlen, cryptlen);
 #endif
     }
 
@@ -1127,10 +1125,6 @@
 #endif /* LIBSSH2_AES_GCM */
             }
         }
-        /* Copy en/decrypted data back to the caller.
-           The first aadlen should not be touched because they weren't
-           encrypted and are unmodified. */
-        memcpy(block + aadlen, buf + aadlen, cryptlen);
         rc = !ret;
     }
 
--- a/src/transport.c
+++ b/src/transport.c
@@ -1222,6 +1222,13 @@
                 (!CRYPT_FLAG_L(session, INTEGRATED_MAC)
                  && (i == packet_length - session->local.crypt->blocksize)
                  ? LAST_BLOCK : MIDDLE_BLOCK);
+                /* With an integrated MAC (AES-GCM) the rest of the packet
+                 goes in one call: a call per block costs more than the
+                 cipher itself. */
+                if(CRYPT_FLAG_L(session, INTEGRATED_MAC) && i) {
+                    bsize = packet_length - i;
+                    i += bsize - session->local.crypt->blocksize;
+                }
                 /* In the AAD case, the last block would be only 4 bytes
                  because everything is offset by 4 since the initial
                  packet_length isn't encrypted. In this case, combine that last
PATCH
    # libssh2's own CMake build: no configure script to wait for. It takes OpenSSL from this machine
    # (Debian 12's libssl-dev), the same library the programs link.
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_C_FLAGS="$build_cflags" -DCMAKE_INSTALL_PREFIX="$prefix" \
      "${ssh2_configure[@]}"
    cmake --build "$src/build" -j "$jobs"
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$src/build/src/libssh2.a" "$prefix/lib/"
    cp "$src"/include/libssh2.h "$src"/include/libssh2_publickey.h "$src"/include/libssh2_sftp.h "$prefix/include/"
  ) >"$3" 2>&1
}

cache_root=${HOLDRIM_DEPS_CACHE:-/var/cache/holdrim/deps}
if ! { [ -d "$cache_root" ] || mkdir -p "$cache_root" 2>/dev/null; } || [ ! -w "$cache_root" ]; then
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/holdrim/deps
  mkdir -p "$cache_root"
fi

: >"$log"

# The cache key: this script, the compiler and the OpenSSL and c-ares headers (by size and time, which change
# with every update of their packages).
read -r -d '' script_text <"$script" || true
toolchain=$(stat -L -c '%n %s %Y' "$(type -P gcc)" /usr/include/openssl/opensslv.h /usr/include/ares_version.h \
  2>/dev/null || true)
read -r key _ < <(sha256sum <<<"$script_text$toolchain")
key=${key:0:16}
name_of() {  # name_of CURL_VERSION PQ_VERSION SSH2_VERSION: the cache folder of one combination
  echo "curl-$1_pq-$2_ssh2-$3_${key}"
}

# The versions last built under this key for this state of the index, if any: then nothing needs to be
# looked up. The memo holds the versions on its first line and the index state after it.
memo=$cache_root/.versions-$key
name=""
if [ -f "$memo" ]; then
  { read -r curl_version pq_version ssh2_version && read -r -d '' remembered_index; } <"$memo" || true
  if [ "$remembered_index" = "$(index_state)" ]; then
    name="curl-${curl_version}_pq-${pq_version}_ssh2-${ssh2_version}_${key}"
  fi
fi

if [ -z "$name" ] || [ ! -f "$cache_root/$name/.complete" ]; then
  # One build at a time per cache: a second clone waits and then takes the finished archives.
  exec 9>"$cache_root/.lock"
  flock 9
  resolve_candidates
  if [ -z "$curl_candidates" ] || [ -z "$pq_candidates" ] || [ -z "$ssh2_candidates" ]; then
    add_source_entries
    resolve_candidates
  fi
  for line in "$curl_package $curl_line ${curl_candidates%% *}" "$pq_package $pq_line ${pq_candidates%% *}" \
    "$ssh2_package $ssh2_line ${ssh2_candidates%% *}"; do
    # shellcheck disable=SC2086 # three words
    set -- $line
    [ -n "${3:-}" ] ||
      fail "Debians Quellindex bietet $1 in keiner Version der Reihe $2 an (angeboten: $(offered "$1")); die Reihe ist in $0 festgelegt und wird nur bewusst geändert"
  done
  curl_version=${curl_candidates%% *} pq_version=${pq_candidates%% *} ssh2_version=${ssh2_candidates%% *}
  name=$(name_of "$curl_version" "$pq_version" "$ssh2_version")
  started=$(date +%s)
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ ! -f "$cache_root/$name/.complete" ]; then
    work=$(mktemp -d "$cache_root/.build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    # shellcheck disable=SC2086 # the candidate lists are words
    curl_version=$(fetch_source "$curl_package" $curl_candidates)
    # shellcheck disable=SC2086
    pq_version=$(fetch_source "$pq_package" $pq_candidates)
    # shellcheck disable=SC2086
    ssh2_version=$(fetch_source "$ssh2_package" $ssh2_candidates)
    cd "$here"
    name=$(name_of "$curl_version" "$pq_version" "$ssh2_version")
  fi
  cached=$cache_root/$name
  if [ ! -f "$cached/.complete" ]; then
    echo "Statische Abhängigkeiten werden einmalig gebaut (libcurl $curl_version, libpq $pq_version, libssh2 $ssh2_version; Cache: $cached)" >&2
    prefix=$work/prefix
    # The three builds run side by side: most of their time goes into configure scripts, which use one
    # processor each. Their output is collected in the one log afterwards.
    build_curl "$work/$(source_dir "$curl_package" "$curl_version")" "$prefix" "$work/curl.log" &
    curl_job=$!
    build_pq "$work/$(source_dir "$pq_package" "$pq_version")" "$prefix" "$work/pq.log" &
    pq_job=$!
    build_ssh2 "$work/$(source_dir "$ssh2_package" "$ssh2_version")" "$prefix" "$work/ssh2.log" &
    ssh2_job=$!
    curl_ok=0 pq_ok=0 ssh2_ok=0
    wait "$curl_job" || curl_ok=$?
    wait "$pq_job" || pq_ok=$?
    wait "$ssh2_job" || ssh2_ok=$?
    cat "$work/curl.log" "$work/pq.log" "$work/ssh2.log" >>"$log"
    [ "$curl_ok" -eq 0 ] || fail "libcurl liess sich nicht bauen (Protokoll: $log)"
    [ "$pq_ok" -eq 0 ] || fail "libpq liess sich nicht bauen (Protokoll: $log)"
    [ "$ssh2_ok" -eq 0 ] || fail "libssh2 liess sich nicht bauen (Protokoll: $log)"
    printf '%s %s\n%s %s\n%s %s\n' "$curl_package" "$curl_version" "$pq_package" "$pq_version" \
      "$ssh2_package" "$ssh2_version" >"$prefix/VERSIONS"
    rm -rf "$prefix/share" "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/lib/"*.la
    touch "$prefix/.complete"
    rm -rf "$cached"
    mv "$prefix" "$cached"
    echo "Statische Abhängigkeiten gebaut in $(($(date +%s) - started)) s" >&2
  fi
  { echo "$curl_version $pq_version $ssh2_version" && index_state; } >"$memo.new"
  mv "$memo.new" "$memo"
  exec 9>&-
fi
cached=$cache_root/$name

# The build tree's own copy, replaced whenever the cache key changes.
copied=""
[ -f build/deps/.key ] && read -r copied <build/deps/.key
if [ "$copied" != "$name" ]; then
  rm -rf build/deps build/deps.new
  cp -a "$cached" build/deps.new
  echo "$name" >build/deps.new/.key
  mv build/deps.new build/deps
fi
