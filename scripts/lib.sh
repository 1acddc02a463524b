# Shared by the scripts: the packages the project needs and a step banner.
ORLINDE_PACKAGES=(cmake ninja-build g++ make pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev
  libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libpq-dev postgresql
  clang libclang-rt-14-dev libsystemd-dev valgrind libboost-dev libssl-dev haproxy curl
  openssl dpkg-dev file systemd iproute2 clang-tidy)

step() { printf '\n== %s\n' "$*"; }

# Configures build/NAME from its preset. A tree an older checkout made with another generator
# cannot be reconfigured in place, so it is made anew.
configure_preset() {  # NAME LOG
  local dir=build/$1
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake --preset "$1" >"$2" 2>&1
}

ensure_packages() {
  local missing=()
  for p in "${ORLINDE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  step "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
