#!/usr/bin/env bash
# The Debian packages: make them with CPack, unpack both into a scratch root (dpkg -x) and
# check the layout, the control data and that the unpacked command sets up and calls; as root,
# also let systemd-sysusers and systemd-tmpfiles create the account and directories there.
# Usage: deb_test.sh BUILD_DIR LIBDIR (LIBDIR as GNUInstallDirs has it, e.g. lib/x86_64-linux-gnu)
set -euo pipefail
build=$(cd "$1" && pwd) libdir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/packages") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
run=$(ls "$tmp"/packages/orlinde_*.deb 2>/dev/null | head -n 1)
dev=$(ls "$tmp"/packages/orlinde-dev_*.deb 2>/dev/null | head -n 1)
[ -n "$run" ] || fail "no orlinde_*.deb: $(ls "$tmp/packages")"
[ -n "$dev" ] || fail "no orlinde-dev_*.deb: $(ls "$tmp/packages")"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$run" Package)" = orlinde ] || fail "runtime package name"
[ "$(field "$dev" Package)" = orlinde-dev ] || fail "development package name"
version=$(field "$run" Version)
field "$dev" Depends | grep -qF "orlinde (= $version)" || fail "orlinde-dev does not depend on orlinde (= $version)"
field "$run" Depends | grep -q libsqlite3 || fail "orlinde does not depend on libsqlite3: $(field "$run" Depends)"
field "$run" Depends | grep -q libpq5 || fail "orlinde does not depend on libpq5"
dpkg-deb -I "$run" postinst >/dev/null || fail "no postinst"

# No file in both packages.
list() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
both=$(comm -12 <(list "$run") <(list "$dev"))
[ -z "$both" ] || fail "in both packages: $both"

root=$tmp/root
dpkg -x "$run" "$root"
dpkg -x "$dev" "$root"
expect_run=(
  usr/bin/orlinde
  "usr/$libdir/orlinde/liborlinde_platform.so.1"
  "usr/$libdir/orlinde/libOrlinde.so" "usr/$libdir/orlinde/libFelvaro.so"
  "usr/$libdir/orlinde/libIstrimon.so"
  usr/share/orlinde/schema/sqlite.sql usr/share/orlinde/schema/postgresql.sql
  usr/share/man/man1/orlinde.1.gz
  usr/share/bash-completion/completions/orlinde
  usr/lib/sysusers.d/orlinde.conf usr/lib/tmpfiles.d/orlinde.conf
  usr/lib/systemd/system/orlinde.service usr/lib/systemd/system/orlinde.socket
  usr/share/doc/orlinde/README.md usr/share/doc/orlinde/deploying.md
  usr/share/doc/orlinde/examples/items.json
)
expect_dev=(
  usr/include/orlinde/platform/com/dispatch.h usr/include/orlinde/platform/ado/ado.h
  "usr/$libdir/orlinde/liborlinde_platform.so"
  "usr/$libdir/cmake/Orlinde/OrlindeConfig.cmake" "usr/$libdir/cmake/Orlinde/OrlindeTargets.cmake"
  "usr/$libdir/pkgconfig/orlinde.pc"
  usr/share/doc/orlinde/examples/client.cpp usr/share/doc/orlinde/examples/CMakeLists.txt
)
list "$run" >"$tmp/run.list"
list "$dev" >"$tmp/dev.list"
for f in "${expect_run[@]}"; do grep -qxF "./$f" "$tmp/run.list" || fail "orlinde lacks /$f"; done
for f in "${expect_dev[@]}"; do grep -qxF "./$f" "$tmp/dev.list" || fail "orlinde-dev lacks /$f"; done
if [ -f "$src/deploy/logrotate/orlinde" ]; then
  grep -qxF ./etc/logrotate.d/orlinde "$tmp/run.list" || fail "orlinde lacks /etc/logrotate.d/orlinde"
fi
# Nothing outside the places a package may use.
if grep -vE '^\./(usr/(bin|lib|share|include)/|etc/logrotate\.d/)' "$tmp/run.list" "$tmp/dev.list"; then
  fail "files in unexpected places (above)"
fi
! grep -rqE 'scripts/demo|build/main/(bin|lib)' "$root/usr/share/doc/orlinde" || fail "docs point into a checkout"
grep -qE '^u orlinde ' "$root/usr/lib/sysusers.d/orlinde.conf" || fail "sysusers.d does not create orlinde"
unit=$root/usr/lib/systemd/system
grep -q '^ListenStream=/run/orlinde/orlinde.sock$' "$unit/orlinde.socket" || fail "socket path"
grep -q '^SocketMode=0660$' "$unit/orlinde.socket" || fail "socket mode"
for k in User=orlinde ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes \
    'ExecStart=/usr/bin/orlinde serve' 'ReadWritePaths=/var/lib/orlinde /etc/orlinde'; do
  grep -q "^$k" "$unit/orlinde.service" || fail "orlinde.service lacks $k"
done
gzip -dc "$root/usr/share/man/man1/orlinde.1.gz" | grep -q '^\.SS init' || fail "man page lacks init"
readelf -d "$root/usr/bin/orlinde" | grep -q 'R.*PATH.*\$ORIGIN' || fail "orlinde has no \$ORIGIN run path"

# The unpacked tree works where it lies: a private registry, an embedded database, a call.
export ORLINDE_REGISTRY=$tmp/registry.reg ORLINDE_EVENTLOG=$tmp/eventlog.jsonl
"$root/usr/bin/orlinde" init --data-dir "$tmp/data" --sample ERP >"$tmp/init.log" 2>&1 ||
  { cat "$tmp/init.log"; fail "init from the unpacked package"; }
grep -q "$root/usr/$libdir/orlinde/libOrlinde.so" "$ORLINDE_REGISTRY" || fail "init did not register the unpacked server"
out=$("$root/usr/bin/orlinde" call --json Orlinde.QC_ArtQc GetContent vlngArtID=1001 vstrDB=ERP)
case $out in *'"vstrArtCode":"A-1001"'*) ;; *) fail "GetContent: $out" ;; esac

# The account and its directories, as the package's postinst makes them, in the scratch root.
if [ "$(id -u)" -eq 0 ] && command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" >"$tmp/sysusers.log" 2>&1 || { cat "$tmp/sysusers.log"; fail "systemd-sysusers"; }
  grep -q '^orlinde:' "$root/etc/passwd" || fail "no account orlinde in the scratch root"
  uid=$(awk -F: '$1 == "orlinde" { print $3 }' "$root/etc/passwd")
  systemd-tmpfiles --root="$root" --create >"$tmp/tmpfiles.log" 2>&1 || { cat "$tmp/tmpfiles.log"; fail "systemd-tmpfiles"; }
  for d in etc/orlinde var/lib/orlinde; do
    [ "$(stat -c '%u %a' "$root/$d")" = "$uid 750" ] || fail "/$d is $(stat -c '%u %a' "$root/$d"), not $uid 750"
  done
fi
echo "packages OK: $(basename "$run") $(basename "$dev")"
