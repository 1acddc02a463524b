#!/usr/bin/env bash
# The install tree works as the build tree does: install into a temporary prefix, then set up
# a database with the installed orlinde (which must register the installed servers) and call.
# Usage: install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 700 "$tmp"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
tool=$tmp/prefix/bin/orlinde
[ -x "$tool" ] || fail "no bin/orlinde"
libdir=$(dirname "$(find "$tmp/prefix" -name libOrlinde.so | head -n 1)")
for f in libOrlinde.so libFelvaro.so libIstrimon.so; do
  [ -f "$libdir/$f" ] || fail "no $f beside libOrlinde.so"
done
case $libdir in */orlinde) ;; *) fail "servers in $libdir, not in <libdir>/orlinde" ;; esac
[ -f "$tmp/prefix/share/orlinde/schema/sqlite.sql" ] || fail "no share/orlinde/schema/sqlite.sql"
[ -f "$tmp/prefix/share/doc/orlinde/orlinde.md" ] || fail "no share/doc/orlinde/orlinde.md"

# From elsewhere, with a private registry and event log: the installed tool must find the
# installed servers beside itself.
export ORLINDE_REGISTRY=$tmp/registry.reg ORLINDE_EVENTLOG=$tmp/eventlog.jsonl
cd "$tmp"
"$tool" init --data-dir "$tmp/data" --sample ERP >"$tmp/init.log" || { cat "$tmp/init.log"; fail "init"; }
grep -q "$libdir/libOrlinde.so registered" "$tmp/init.log" || { cat "$tmp/init.log"; fail "init did not register the installed server"; }
out=$("$tool" call --json Orlinde.QC_ArtQc GetContent vlngArtID=1001 vstrDB=ERP)
case $out in *'"vstrArtCode":"A-1001"'*) ;; *) fail "GetContent: $out" ;; esac
"$tool" idl Orlinde.QC_ArtQc | grep -q 'id(0x6003000c)' || fail "idl"
echo "install tree OK: $tmp/prefix"
