#!/usr/bin/env bash
# Builds the static libcurl and libpq that holdrim-proxmox links, from Debian's own source packages, with
# only what the program uses: libcurl speaks HTTP(S) over OpenSSL and resolves names through c-ares; libpq
# speaks TLS through OpenSSL. Debian's own libcurl.a and libpq.a reference GSSAPI and LDAP, which Debian
# ships only as shared libraries, so they cannot go into one static executable.
#
# The source versions are pinned below; apt-get checks the downloaded files against the signed package
# index, and a source package of another version is refused. The archives are built once per machine into
# a cache outside the clone (HOLDRIM_DEPS_CACHE, default /var/cache/holdrim/deps), in a folder named after
# a hash of this script (versions, configure switches and steps), the compiler and the OpenSSL and c-ares
# headers; every clone on the machine reuses them. The build tree gets its own copy in build/deps.
#
# The compiler output goes to build/deps-build.log and is shown only when the build fails.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

# Pinned source packages. A security update in Debian's archive replaces the old version there: then this
# build fails with a clear message, and the pin is moved to the new version on purpose.
curl_package=curl
curl_version=7.88.1-10+deb12u15
pq_package=postgresql-15
pq_version=15.18-0+deb12u1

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
build_cflags="-O2 -g0 -fPIC"

log=$here/build/deps-build.log
mkdir -p build

fail() {
  [ -f "$log" ] && cat "$log" >&2
  echo "build-static-deps: $*" >&2
  exit 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Debian's source index beside the binary one: the same archives and suites as the entries for packages.
add_source_entries() {
  local entries=/etc/apt/sources.list.d/holdrim-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | $sudo tee "$entries.new" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    entries=/etc/apt/sources.list.d/holdrim-deb-src.list
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee "$entries.new" >/dev/null
  else
    fail "keine Paketquellen gefunden (/etc/apt/sources.list.d/debian.sources oder /etc/apt/sources.list)"
  fi
  $sudo mv "$entries.new" "$entries"
  $sudo apt-get update -qq >>"$log" 2>&1 || fail "apt-get update schlug fehl (Protokoll: $log)"
}

source_known() {  # source_known PACKAGE VERSION
  # Not grep -q: an early exit would break apt-cache's pipe and fail the pipeline.
  apt-cache showsrc "$1" 2>/dev/null | grep -x "Version: $2" >/dev/null
}

# Downloads and unpacks one source package of exactly the pinned version into the current folder.
fetch_source() {  # fetch_source PACKAGE VERSION
  local package=$1 version=$2
  apt-get source -qq "$package=$version" >>"$log" 2>&1 ||
    fail "das Quellpaket $package=$version liess sich nicht holen (Protokoll: $log); ist die Version noch im Archiv, muss die Festlegung in $0 angepasst werden"
  local dsc=("${package}_${version#*:}.dsc")
  [ -f "${dsc[0]}" ] || fail "das Quellpaket $package=$version brachte keine Datei ${dsc[0]}"
  local got
  got=$(sed -n 's/^Version: //p' "${dsc[0]}")
  [ "$got" = "$version" ] || fail "das Quellpaket $package hat die Version $got statt der festgelegten $version"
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

jobs=$(nproc 2>/dev/null || echo 2)

key=$(
  {
    cat "${BASH_SOURCE[0]}"
    gcc --version | head -n 1
    dpkg-query -W -f '${Package} ${Version}\n' libssl-dev libc-ares-dev
  } | sha256sum | cut -c 1-16
)
name="curl-${curl_version}_pq-${pq_version}_${key}"

cache_root=${HOLDRIM_DEPS_CACHE:-/var/cache/holdrim/deps}
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/holdrim/deps
  mkdir -p "$cache_root"
fi
cached=$cache_root/$name

: >"$log"
if [ ! -f "$cached/.complete" ]; then
  # One build at a time per cache: a second clone waits and then takes the finished archives.
  exec 9>"$cache_root/.lock"
  flock 9
  if [ ! -f "$cached/.complete" ]; then
    echo "Statische Abhängigkeiten werden einmalig gebaut (libcurl $curl_version, libpq $pq_version; Cache: $cached)" >&2
    started=$(date +%s)
    if ! source_known "$curl_package" "$curl_version" || ! source_known "$pq_package" "$pq_version"; then
      add_source_entries
      source_known "$curl_package" "$curl_version" ||
        fail "Debians Quellindex kennt $curl_package $curl_version nicht; die Festlegung in $0 muss angepasst werden"
      source_known "$pq_package" "$pq_version" ||
        fail "Debians Quellindex kennt $pq_package $pq_version nicht; die Festlegung in $0 muss angepasst werden"
    fi
    work=$(mktemp -d "$cache_root/.build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && fetch_source "$curl_package" "$curl_version" && fetch_source "$pq_package" "$pq_version")
    prefix=$work/prefix
    # The two builds run side by side: most of their time goes into configure scripts, which use one
    # processor each. Their output is collected in the one log afterwards.
    build_curl "$work/curl-${curl_version%%-*}" "$prefix" "$work/curl.log" &
    curl_job=$!
    build_pq "$work/postgresql-15-${pq_version%%-*}" "$prefix" "$work/pq.log" &
    pq_job=$!
    curl_ok=0 pq_ok=0
    wait "$curl_job" || curl_ok=$?
    wait "$pq_job" || pq_ok=$?
    cat "$work/curl.log" "$work/pq.log" >>"$log"
    [ "$curl_ok" -eq 0 ] || fail "libcurl liess sich nicht bauen (Protokoll: $log)"
    [ "$pq_ok" -eq 0 ] || fail "libpq liess sich nicht bauen (Protokoll: $log)"
    printf '%s %s\n%s %s\n' "$curl_package" "$curl_version" "$pq_package" "$pq_version" >"$prefix/VERSIONS"
    rm -rf "$prefix/share" "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/lib/"*.la
    touch "$prefix/.complete"
    rm -rf "$cached"
    mv "$prefix" "$cached"
    echo "Statische Abhängigkeiten gebaut in $(($(date +%s) - started)) s" >&2
  fi
  exec 9>&-
fi

# The build tree's own copy, replaced whenever the cache key changes.
if [ "$(cat build/deps/.key 2>/dev/null)" != "$name" ]; then
  rm -rf build/deps build/deps.new
  cp -a "$cached" build/deps.new
  echo "$name" >build/deps.new/.key
  mv build/deps.new build/deps
fi
