#!/usr/bin/env bash
# Builds the suite, starts a local nats-server (loopback only, JetStream in a temporary folder) and
# qdxd serving the gateway QDX on it, and prints the QDX name to type into Kelvo. Ctrl-C stops all.
#   --cluster N   N nats-servers (3 to 5) on loopback as one cluster (routes, JetStream on each, a
#                 server name each) and two qdxd processes connected to different servers; the QDX
#                 name printed lists every server
#   NATS_PORT     port of the (first) local nats-server (default 4222; a cluster's next ones follow)
#   CLUSTER_PORT  route port of the first server of a cluster (default 6222; the next ones follow)
#   GATEWAY       gateway name to serve (default QDX)
#   QDXD_ARGS     more qdxd options, e.g. "--users /path/users --require-session"
#   --secure      the servers use the roles of packaging/nats/qdx-authorization.conf with passwords
#                 made for this run: qdxd runs as user qdxd, and the script prints what a client (user
#                 alice), a backend of class BACKEND_CLASS (user backend) and the monitor (user monitor,
#                 the only one that may ask $SRV discovery) need. With --cluster every server of the
#                 cluster gets the same roles.
#   BACKEND_CLASS the one server class the backend user of --secure may serve (default PAYROLL)
#   --write-authorization DIR   only write the --secure roles (authorization.conf) and their
#                 passwords (ROLE.password) into DIR, and end: nothing is built or started
# qdxd gets a key file made for this run (shared by every qdxd process, so a session opened through
# one is proven to the others); the gateway's public key is printed for QDX_GATEWAY_KEY.
set -euo pipefail
secure=0
authorization_only=""
root=$(cd "$(dirname "$0")/.." && pwd)
servers=1
while [ $# -gt 0 ]; do
    case $1 in
    --cluster)
        servers=${2:-}
        shift 2 || true
        if ! [[ $servers =~ ^[3-5]$ ]]; then
            echo "--cluster wants the number of servers, 3 to 5" >&2
            exit 2
        fi
        ;;
    --secure)
        secure=1
        shift
        ;;
    --write-authorization)
        authorization_only=${2:-}
        shift 2 || true
        if [ -z "$authorization_only" ]; then
            echo "--write-authorization wants a folder" >&2
            exit 2
        fi
        ;;
    -h | --help)
        sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "unknown argument $1 (see --help)" >&2
        exit 2
        ;;
    esac
done
backend_class=${BACKEND_CLASS:-PAYROLL}
if ! [[ $backend_class =~ ^[A-Za-z0-9_-]{1,128}$ ]]; then
    echo "BACKEND_CLASS must be one server class: letters, digits, '-' and '_'" >&2
    exit 2
fi
# A random password of 32 hexadecimal digits, kept in a file only this user reads.
make_password() {
    (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$1/$2.password")
}
# The roles with passwords made for this run, into folder $1: authorization.conf and ROLE.password.
write_authorization() {
    local folder=$1 sed_args=() role upper
    for role in qdxd backend monitor capture alice bob; do
        make_password "$folder" "$role"
        upper=$(echo "$role" | tr '[:lower:]' '[:upper:]')
        sed_args+=(-e "s/@${upper}_PASSWORD@/$(cat "$folder/$role.password")/")
    done
    # The backend user serves one class only (its requests and its cancel notices): with every class it
    # could take and answer another class's requests.
    # The capture role reads the one gateway's capture stream (qdxd --record GATEWAY writes it).
    sed_args+=(-e "s/@CAPTURE_STREAM@/QDX_CAPTURE_$(echo "${GATEWAY:-QDX}" | tr '[:lower:]' '[:upper:]')/g")
    (umask 077; sed "${sed_args[@]}" -e "s/@BACKEND_CLASS@/$(echo "$backend_class" | tr '[:upper:]' '[:lower:]')/g" \
        "$root/packaging/nats/qdx-authorization.conf" > "$folder/authorization.conf")
}
if [ -n "$authorization_only" ]; then
    mkdir -p "$authorization_only"
    write_authorization "$authorization_only"
    exit 0
fi
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
port=${NATS_PORT:-4222}
route_port=${CLUSTER_PORT:-6222}
gateway=${GATEWAY:-QDX}
server=$(command -v nats-server || echo /usr/sbin/nats-server)
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for i in $(seq 0 $((servers - 1))); do
    if taken $((port + i)); then
        echo "Port $((port + i)) on 127.0.0.1 is taken; set NATS_PORT to a free one." >&2
        exit 1
    fi
    if [ "$servers" -gt 1 ] && taken $((route_port + i)); then
        echo "Port $((route_port + i)) on 127.0.0.1 is taken; set CLUSTER_PORT to a free one." >&2
        exit 1
    fi
done

work=$(mktemp -d)
nats_pids=()
qdxd_pids=()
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
    for pid in "${qdxd_pids[@]}"; do end "$pid"; done
    for pid in "${nats_pids[@]}"; do end "$pid"; done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

routes=""
for i in $(seq 0 $((servers - 1))); do
    routes+="    nats-route://127.0.0.1:$((route_port + i))"$'\n'
done
if [ "$secure" = 1 ]; then
    write_authorization "$work"
fi
for i in $(seq 0 $((servers - 1))); do
    {
        echo "listen: 127.0.0.1:$((port + i))"
        echo "max_payload: 16MB"
        echo "jetstream {"
        echo "  store_dir: \"$work/jetstream-$i\""
        echo "  max_memory_store: 64MB"
        echo "  max_file_store: 256MB"
        echo "}"
        if [ "$secure" = 1 ]; then
            echo "include authorization.conf"
        fi
        if [ "$servers" -gt 1 ]; then
            echo "server_name: n$((i + 1))"
            echo "cluster {"
            echo "  name: qdx"
            echo "  listen: 127.0.0.1:$((route_port + i))"
            echo "  routes: ["
            printf '%s' "$routes"
            echo "  ]"
            echo "}"
        fi
    } >"$work/nats-$i.conf"
    # In sessions of their own, so Ctrl-C reaches only this script, which stops qdxd first (it
    # answers what it holds) and then the servers.
    setsid "$server" -c "$work/nats-$i.conf" >"$work/nats-$i.log" 2>&1 &
    nats_pids+=($!)
done
# Ready: each server listening, and on a cluster JetStream with a leader (qdxd makes its bucket).
for i in $(seq 0 $((servers - 1))); do
    for _ in $(seq 1 100); do
        grep -q "Server is ready" "$work/nats-$i.log" && break
        if ! kill -0 "${nats_pids[$i]}" 2>/dev/null; then cat "$work/nats-$i.log" >&2; exit 1; fi
        sleep 0.1
    done
done
if [ "$servers" -gt 1 ]; then
    for _ in $(seq 1 300); do
        grep -q "JetStream cluster new metadata leader\|Self is new JetStream cluster metadata leader" \
            "$work"/nats-*.log && break
        sleep 0.1
    done
fi

"$build/bin/qdxd" keygen "$work/qdxd.key" > "$work/qdxd.public"
qdxd_env=()
if [ "$secure" = 1 ]; then
    qdxd_env=(env QDX_NATS_USER=qdxd "QDX_NATS_PASSWORD_FILE=$work/qdxd.password")
fi
# The server list beginning with server $1: qdxd takes the servers in order, so each connects there.
list() {
    local first=$1 entries=() i
    for i in $(seq 0 $((servers - 1))); do
        entries+=("127.0.0.1:$((port + (first + i) % servers))")
    done
    (IFS=,; echo "nats://${entries[*]}")
}
qdxd_count=1
[ "$servers" -gt 1 ] && qdxd_count=2
for q in $(seq 0 $((qdxd_count - 1))); do
    # shellcheck disable=SC2086
    setsid "${qdxd_env[@]}" "$build/bin/qdxd" --server "$(list "$q")" --gateway "$gateway" \
        --key-file "$work/qdxd.key" ${QDXD_ARGS:-} >"$work/qdxd-$q.log" 2>&1 &
    qdxd_pids+=($!)
done
# Each says where it is connected and that it serves (at most 20 s: on a cluster it may wait for the
# servers to take the session bucket's copies); its log follows on the terminal.
for q in $(seq 0 $((qdxd_count - 1))); do
    for _ in $(seq 1 200); do
        grep -q "serving" "$work/qdxd-$q.log" && break
        kill -0 "${qdxd_pids[$q]}" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q "serving" "$work/qdxd-$q.log"; then
        cat "$work/qdxd-$q.log" >&2
        exit 1
    fi
    tail -n +1 -f "$work/qdxd-$q.log" --pid="${qdxd_pids[$q]}" &
done
sleep 0.2

name="$(list 0)/$gateway"
echo
if [ "$servers" -gt 1 ]; then
    echo "Cluster of $servers nats-servers and $qdxd_count qdxd processes running."
fi
echo "Gateway running. QDX name for Kelvo:  $name"
echo "Example and Waitdemo use it with:      QDX_DEFAULT_GATEWAY=$name"
echo "Gateway public key (QDX_GATEWAY_KEY):  $(cat "$work/qdxd.public")"
if [ "$secure" = 1 ]; then
    echo "Clients log on to NATS as user alice:  QDX_NATS_USER=alice QDX_NATS_PASSWORD_FILE=$work/alice.password \\"
    echo "                                       QDX_NATS_INBOX_PREFIX=_INBOX.alice"
    echo "A backend of class $backend_class logs on as user backend (that class only):"
    echo "    QDX_NATS_USER=backend QDX_NATS_PASSWORD_FILE=$work/backend.password \\"
    echo "    qdx serve --gateway $name --class $backend_class --echo"
    echo "Captures (qdxd --record $gateway, in QDXD_ARGS) are read only as user capture:"
    echo "    QDX_NATS_USER=capture QDX_NATS_PASSWORD_FILE=$work/capture.password QDX_NATS_INBOX_PREFIX=_INBOX.capture \\"
    echo "    qdx capture export --gateway $name --out capture.jsonl"
    echo "Discovery (\$SRV) is asked only as user monitor, e.g.:"
    echo "    nats --server $(list 0) --user monitor --password \"\$(cat $work/monitor.password)\" \\"
    echo "    --inbox-prefix _INBOX.monitor micro list"
fi
echo "Press Ctrl-C to stop."
wait "${qdxd_pids[0]}"
