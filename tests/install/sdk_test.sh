#!/usr/bin/env bash
# The SDK from an install tree alone: install (DESTDIR) into a temporary root, check that the
# development files are where clients look, compile every public header on its own, then build
# the client example with find_package(Orlinde) and with pkg-config and run both against a
# fresh setup made with the installed orlinde.
# Usage: sdk_test.sh BUILD_DIR PREFIX CXX [extra compiler and linker flags...]
set -euo pipefail
build=$1 configured_prefix=$2 cxx=$3
shift 3
flags=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 700 "$tmp"
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/root$configured_prefix
DESTDIR=$tmp/root cmake --install "$build" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install"; }
cmakedir=$(dirname "$(find "$prefix" -name OrlindeConfig.cmake | head -n 1)")
pc=$(find "$prefix" -name orlinde.pc | head -n 1)
lib=$(find "$prefix" -name 'liborlinde_platform.so' | head -n 1)
[ -f "$cmakedir/OrlindeConfigVersion.cmake" ] || fail "no OrlindeConfigVersion.cmake"
[ -f "$cmakedir/OrlindeTargets.cmake" ] || fail "no OrlindeTargets.cmake"
[ -n "$pc" ] || fail "no orlinde.pc"
[ -L "$lib" ] || fail "no liborlinde_platform.so link to the versioned library"
[ -d "$prefix/include/orlinde/platform" ] || fail "headers are not under include/orlinde"
[ ! -e "$prefix/include/platform" ] || fail "a generic include/platform directory was installed"
for i in qc_artqc sm_user qc_cate; do
  [ -f "$prefix/include/orlinde/interfaces/$i.h" ] || fail "no interfaces/$i.h for early-bound clients"
done
[ -f "$prefix/share/doc/orlinde/examples/CMakeLists.txt" ] || fail "no example project"
[ -f "$prefix/share/man/man1/orlinde.1.gz" ] || fail "no man page"
[ -f "$prefix/share/bash-completion/completions/orlinde" ] || fail "no bash completion"
if grep -rlE 'scripts/demo|build/main/(bin|lib)' "$prefix/share/doc/orlinde" >"$tmp/stale"; then
  fail "installed docs point into a checkout: $(cat "$tmp/stale")"
fi

# Deliberate exports: the API namespaces, not the ADO objects' internals or library templates.
exports=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //; s/^(vtable|typeinfo|typeinfo name) for //')
! grep -E '^(ado::impl::|ado::sqlite::)' <<<"$exports" || fail "internal symbols exported (above)"
! grep -E '^(void )?std::' <<<"$exports" || fail "library template instances exported (above)"
grep -q '^com::CallByName(' <<<"$exports" || fail "com::CallByName not exported"

# Every public header compiles by itself from the installed tree.
while IFS= read -r h; do
  rel=${h#"$prefix/include/orlinde/"}
  printf '#include "%s"\n' "$rel" >"$tmp/one.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$prefix/include/orlinde" "$tmp/one.cpp" 2>"$tmp/one.log" ||
    { cat "$tmp/one.log"; fail "$rel does not compile on its own"; }
done < <(find "$prefix/include/orlinde" -name '*.h')

# A fresh setup with the installed command, private to this test.
export ORLINDE_REGISTRY=$tmp/registry.reg ORLINDE_EVENTLOG=$tmp/eventlog.jsonl
cd "$tmp"
"$prefix/bin/orlinde" init --data-dir "$tmp/data" --sample ERP >"$tmp/init.log" 2>&1 ||
  { cat "$tmp/init.log"; fail "init"; }

# find_package(Orlinde): the installed example project, nothing from the source tree.
cmake -S "$prefix/share/doc/orlinde/examples" -B "$tmp/cmake-client" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" \
  >"$tmp/cmake-client.log" 2>&1 || { cat "$tmp/cmake-client.log"; fail "configuring the client"; }
cmake --build "$tmp/cmake-client" >>"$tmp/cmake-client.log" 2>&1 ||
  { cat "$tmp/cmake-client.log"; fail "building the client with find_package"; }
! grep -qF -- "$src/" "$tmp/cmake-client/compile_commands.json" ||
  fail "the client build reaches into the source tree"
"$tmp/cmake-client/orlinde_client_example" ERP >"$tmp/run1.log" 2>&1 ||
  { cat "$tmp/run1.log"; fail "the client built with find_package failed"; }

# pkg-config: one compiler line.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
pkgflags=$(pkg-config --cflags --libs orlinde) || fail "pkg-config orlinde"
# shellcheck disable=SC2086
"$cxx" -std=c++20 "${flags[@]}" -o "$tmp/pc-client" "$prefix/share/doc/orlinde/examples/client.cpp" \
  $pkgflags 2>"$tmp/pc.log" || { cat "$tmp/pc.log"; fail "building the client with pkg-config"; }
"$tmp/pc-client" ERP >"$tmp/run2.log" 2>&1 || { cat "$tmp/run2.log"; fail "the client built with pkg-config failed"; }
grep -q 'Edit 1004: written' "$tmp/run2.log" || { cat "$tmp/run2.log"; fail "the client did not write article 1004"; }
echo "SDK OK: find_package and pkg-config clients ran against $prefix"
