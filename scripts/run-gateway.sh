#!/usr/bin/env bash
# Builds the suite, starts a local nats-server (loopback only, JetStream in a temporary folder) and
# qdxd serving the gateway QDX on it, and prints the QDX name to type into Kelvo. Ctrl-C stops both.
#   NATS_PORT   port of the local nats-server (default 4222)
#   GATEWAY     gateway name to serve (default QDX)
#   QDXD_ARGS   more qdxd options, e.g. "--users /path/users --require-session"
# With --secure the server uses the roles of packaging/nats/qdx-authorization.conf with passwords made
# for this run: qdxd runs as user qdxd, and the script prints what a client (user alice) needs.
set -euo pipefail
secure=0
if [ "${1:-}" = "--secure" ]; then
    secure=1
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
port=${NATS_PORT:-4222}
gateway=${GATEWAY:-QDX}
server=$(command -v nats-server || echo /usr/sbin/nats-server)
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port on 127.0.0.1 is taken; set NATS_PORT to a free one." >&2
    exit 1
fi

work=$(mktemp -d)
nats_pid=""
qdxd_pid=""
# Ends a process and waits for it (at most 35 s: qdxd answers what it holds first).
end() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 350); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}
stop() {
    trap - EXIT INT TERM
    end "$qdxd_pid"
    end "$nats_pid"
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

cat > "$work/nats.conf" <<CONF
listen: 127.0.0.1:$port
max_payload: 16MB
jetstream {
  store_dir: "$work/jetstream"
  max_memory_store: 64MB
  max_file_store: 256MB
}
CONF
# A random password of 32 hexadecimal digits, kept in a file only this user reads.
make_password() {
    (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$work/$1.password")
}
if [ "$secure" = 1 ]; then
    sed_args=()
    for role in qdxd backend alice bob; do
        make_password "$role"
        upper=$(echo "$role" | tr '[:lower:]' '[:upper:]')
        sed_args+=(-e "s/@${upper}_PASSWORD@/$(cat "$work/$role.password")/")
    done
    sed "${sed_args[@]}" -e "s/@BACKEND_CLASS@/*/" "$root/packaging/nats/qdx-authorization.conf" > "$work/authorization.conf"
    echo "include authorization.conf" >> "$work/nats.conf"
fi
# Both run in sessions of their own, so Ctrl-C reaches only this script, which stops qdxd first
# (it answers what it holds) and then the server.
setsid "$server" -c "$work/nats.conf" >"$work/nats.log" 2>&1 &
nats_pid=$!
for _ in $(seq 1 100); do
    grep -q "Server is ready" "$work/nats.log" && break
    if ! kill -0 "$nats_pid" 2>/dev/null; then cat "$work/nats.log" >&2; exit 1; fi
    sleep 0.1
done

"$build/bin/qdxd" keygen "$work/qdxd.key" > "$work/qdxd.public"
qdxd_env=()
if [ "$secure" = 1 ]; then
    qdxd_env=(env QDX_NATS_USER=qdxd "QDX_NATS_PASSWORD_FILE=$work/qdxd.password")
fi
# shellcheck disable=SC2086
setsid "${qdxd_env[@]}" "$build/bin/qdxd" --server "nats://127.0.0.1:$port" --gateway "$gateway" \
    --key-file "$work/qdxd.key" ${QDXD_ARGS:-} &
qdxd_pid=$!
sleep 0.5
kill -0 "$qdxd_pid" 2>/dev/null || exit 1

echo
echo "Gateway running. QDX name for Kelvo:  nats://127.0.0.1:$port/$gateway"
echo "Example and Waitdemo use it with:      QDX_DEFAULT_GATEWAY=nats://127.0.0.1:$port/$gateway"
echo "Gateway public key (QDX_GATEWAY_KEY):  $(cat "$work/qdxd.public")"
if [ "$secure" = 1 ]; then
    echo "Clients log on to NATS as user alice:  QDX_NATS_USER=alice QDX_NATS_PASSWORD_FILE=$work/alice.password \\"
    echo "                                       QDX_NATS_INBOX_PREFIX=_INBOX.alice"
fi
echo "Press Ctrl-C to stop."
wait "$qdxd_pid"
