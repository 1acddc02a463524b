#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests, from Debian's server binaries.
#
# Sourced:   . scripts/pg.sh; pg_start; ...; (pg_stop, or let the EXIT trap do it)
# As a tool: scripts/pg.sh <command> [args...]   runs the command against a fresh cluster
#
# pg_start runs initdb in a new temporary directory (as the unprivileged user "nobody" when
# run as root), listens on a unix socket in that directory only (no TCP), allows prepared
# transactions, and requires a password (scram-sha-256) that it generates into a file of mode
# 0600. It exports the connection facts for the tests:
#   ORLINDE_PG_HOST           the socket directory
#   ORLINDE_PG_PORT           the port (names the socket file)
#   ORLINDE_PG_USER           the cluster's superuser
#   ORLINDE_PG_PASSWORD_FILE  the file holding that user's password
# and sets an EXIT trap that stops the cluster and removes its directory however the shell
# ends, failed tests included. The password itself never appears in an argument or variable.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
ORLINDE_PG_DIR=

_pg_as() {  # runs a server binary as the cluster's owner
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  if [ -n "$ORLINDE_PG_DIR" ]; then
    echo "pg.sh: a cluster is already running in $ORLINDE_PG_DIR" >&2
    return 1
  fi
  if [ ! -x "$PG_BIN/initdb" ] || [ ! -x "$PG_BIN/pg_ctl" ]; then
    echo "pg.sh: no PostgreSQL server binaries in $PG_BIN (Debian package postgresql-15)" >&2
    return 1
  fi
  ORLINDE_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orlinde-pg.XXXXXX") || return 1
  trap pg_stop EXIT
  local dir=$ORLINDE_PG_DIR port=${ORLINDE_PG_PORT:-5432} user=orlinde
  mkdir -p "$dir/sock"
  (umask 077 && head -c 32 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/password")
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$dir"
  fi
  _pg_as "$PG_BIN/initdb" -D "$dir/data" -U "$user" -A scram-sha-256 --pwfile="$dir/password" \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; pg_stop; return 1; }
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir/sock'
unix_socket_permissions = 0777
port = $port
max_connections = 300
max_prepared_transactions = 64
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  _pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ||
    { cat "$dir/server.log" >&2; pg_stop; return 1; }
  export ORLINDE_PG_HOST="$dir/sock" ORLINDE_PG_PORT="$port" ORLINDE_PG_USER="$user"
  export ORLINDE_PG_PASSWORD_FILE="$dir/password"
  echo "pg.sh: PostgreSQL $("$PG_BIN/postgres" --version | awk '{print $3}') on socket" \
    "$ORLINDE_PG_HOST, port $ORLINDE_PG_PORT, user $ORLINDE_PG_USER"
}

pg_stop() {
  local dir=$ORLINDE_PG_DIR
  [ -n "$dir" ] || return 0
  ORLINDE_PG_DIR=
  if [ -f "$dir/data/postmaster.pid" ]; then
    _pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      _pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1
  fi
  rm -rf "$dir"
  unset ORLINDE_PG_HOST ORLINDE_PG_PORT ORLINDE_PG_USER ORLINDE_PG_PASSWORD_FILE
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ $# -eq 0 ]; then
    echo "usage: $0 <command> [args...]   (runs the command against a throwaway cluster)" >&2
    exit 2
  fi
  pg_start || exit 1
  "$@"
  exit $?
fi
