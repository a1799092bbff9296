#!/usr/bin/env bash
# The chaos run: a three-server NATS cluster with JetStream, two qdxd and two backends of one class
# (`qdx serve --echo`) on 127.0.0.1, four loads (`qdx run`: no-wait and waited, in session and not,
# ZEB lines answered by qdxd and SRV lines answered by the backends), while a schedule drawn from a
# seed kills (-9) and restarts, or stalls (SIGSTOP, then SIGCONT), a NATS server, a qdxd or a backend,
# sometimes a qdxd and a backend at once. At the end it checks and prints what happened (see the
# "Chaos run" section of docs/performance.md) and exits 0 when every check held, 1 otherwise.
#   --seed N        the schedule's seed (default: a random one, printed); the same seed gives the
#                   same faults at the same times
#   --duration D    how long the loads run: 30, 30s, 10m (default 60s, at least 20s)
#   --timeout S     seconds a request may take (default 10); a request lost with what was killed
#                   ends at this time-out
#   --bin DIR       the built programs (default $BUILD_DIR/bin, else build/bin; scripts/build.sh first)
#   --keep          keep the run's folder (configs, logs, load results) even when every check held
#   --plan          print the schedule and stop
# Exit code 0 every check held, 1 one failed, 2 bad arguments, 77 nats-server, jq or curl missing.
# The machine's timing is not reproduced, only the schedule: which fault, on what, when, how long.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seed=""
duration_s=60
timeout_s=10
bin=""
keep=0
plan=0
usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case $1 in
    --seed) seed=${2:-}; shift 2 || true ;;
    --duration) duration_s=${2:-}; shift 2 || true ;;
    --timeout) timeout_s=${2:-}; shift 2 || true ;;
    --bin) bin=${2:-}; shift 2 || true ;;
    --keep) keep=1; shift ;;
    --plan) plan=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "chaos: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
case $duration_s in
*ms) echo "chaos: --duration wants seconds or minutes, such as 30, 30s or 10m" >&2; exit 2 ;;
*s) duration_s=${duration_s%s} ;;
*m) duration_s=$(( ${duration_s%m} * 60 )) 2>/dev/null || duration_s=x ;;
esac
if ! [[ $duration_s =~ ^[0-9]+$ ]] || [ "$duration_s" -lt 20 ] || [ "$duration_s" -gt 86400 ]; then
    echo "chaos: --duration wants 20 s to 24 h, such as 30, 30s or 10m" >&2
    exit 2
fi
if ! [[ $timeout_s =~ ^[0-9]+$ ]] || [ "$timeout_s" -lt 5 ] || [ "$timeout_s" -gt 120 ]; then
    echo "chaos: --timeout wants 5 to 120 seconds" >&2
    exit 2
fi
[ -n "$seed" ] || seed=$((SRANDOM % 1000000))
if ! [[ $seed =~ ^[0-9]+$ ]] || [ "${#seed}" -gt 18 ]; then
    echo "chaos: --seed wants a whole number" >&2
    exit 2
fi
bin=${bin:-${BUILD_DIR:-$root/build}/bin}
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
for tool in "$bin/qdx" "$bin/qdxd"; do
    [ -x "$tool" ] || { echo "chaos: $tool is missing (scripts/build.sh builds the suite)" >&2; exit 2; }
done
# A missing tool is exit code 77, which the test command counts as skipped.
for tool in "$nats_server" jq curl setpriv; do
    command -v "$tool" >/dev/null || { echo "chaos: $tool is missing (scripts/deps.sh installs it)" >&2; exit 77; }
done

echo "chaos: seed $seed (the same schedule again: $0 --seed $seed --duration ${duration_s}s)"

# ---------------------------------------------------------------------------------------------------
# The schedule: a generator of our own (64-bit LCG), so a seed means the same on every bash.
rng=$(( seed * 2862933555777941757 + 3037000493 ))
rnd() { # rnd N: the next number in 0..N-1, in $r
    rng=$(( rng * 6364136223846793005 + 1442695040888963407 ))
    r=$(( ((rng >> 33) & 0x7fffffff) % $1 ))
}
duration_ms=$((duration_s * 1000))
# Fault f: f_at (ms after the loads start), f_what (kill|stall), f_on (n0..n2 server, q0 q1 qdxd,
# b0 b1 backend), f_hold (ms down or stopped), f_episode (the faults that strike together share one).
f_at=() f_what=() f_on=() f_hold=() f_episode=()
episode=0
add_fault() { f_at+=("$1"); f_what+=("$2"); f_on+=("$3"); f_hold+=("$4"); f_episode+=("$episode"); }
pick() { # pick CLASS: a fault of that class (n, q or b) into what, on, hold
    if [ "$1" = n ]; then rnd 3; else rnd 2; fi
    on=$1$r
    rnd 10
    if [ "$r" -lt 6 ]; then
        what="kill"; rnd 2700; hold=$((300 + r))
    else
        what="stall"; rnd 3000; hold=$((1000 + r))
    fi
}
rnd 2000
t=$((3000 + r))
while [ "$t" -le $((duration_ms - 6000)) ]; do
    rnd 10
    if [ "$r" -lt 4 ]; then class=n; elif [ "$r" -lt 7 ]; then class=q; else class=b; fi
    pick $class
    add_fault "$t" "$what" "$on" "$hold"
    end=$((t + hold))
    # A qdxd and a backend may fail together; a NATS server's loss is never paired with another
    # process's, as then nothing might be left to answer and that would be no fault of the code.
    if [ "$class" != n ]; then
        rnd 3
        if [ "$r" -eq 0 ]; then
            if [ "$class" = q ]; then other=b; else other=q; fi
            rnd "$hold"; t2=$((t + r))
            pick $other
            add_fault "$t2" "$what" "$on" "$hold"
            [ $((t2 + hold)) -gt "$end" ] && end=$((t2 + hold))
        fi
    fi
    # Episodes far enough apart that a request's error can only belong to one (see the checks).
    rnd 2500
    t=$((end + 4000 + r))
    episode=$((episode + 1))
done
faults=${#f_at[@]}
# Actions in time order: "ms start|end fault"; an end sorts before a start at the same time.
actions=$(for f in "${!f_at[@]}"; do
    echo "${f_at[$f]} 1 start $f"
    echo "$((f_at[f] + f_hold[f])) 0 end $f"
done | sort -n -k1,1 -k2,2 | awk '{print $1, $3, $4}')
echo "chaos: $faults fault(s) scheduled over ${duration_s} s:"
for f in "${!f_at[@]}"; do
    printf '  %3d  at %7.1f s  %-5s %-3s for %4.1f s\n' "$((f + 1))" "$(awk "BEGIN{print ${f_at[$f]}/1000}")" \
        "${f_what[$f]}" "${f_on[$f]}" "$(awk "BEGIN{print ${f_hold[$f]}/1000}")"
done

[ "$plan" = 1 ] && exit 0

# ---------------------------------------------------------------------------------------------------
# Processes. Every one is started with a parent-death signal, so none outlives this script even when
# it is killed itself, and the trap below ends them on every way out.
work=$(mktemp -d "${TMPDIR:-/tmp}/chaos.XXXXXX")
mkdir -p "$work/logs"
declare -A pid=() incarnation=() state=()
load_pids=()
sampler_pid=""
problems=()
problem() { problems+=("$1"); echo "chaos: PROBLEM: $1" >&2; }
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    trap - EXIT INT TERM
    # Only processes not yet waited for: a reaped one's number may belong to someone else by now.
    [ -n "$sampler_pid" ] && kill -KILL "$sampler_pid" 2>/dev/null
    local name p
    for p in "${load_pids[@]}"; do
        [ -n "$p" ] && kill -KILL "$p" 2>/dev/null
    done
    for name in "${!state[@]}"; do
        case ${state[$name]} in
        up | stopped) kill -CONT "${pid[$name]}" 2>/dev/null; kill -KILL "${pid[$name]}" 2>/dev/null ;;
        esac
    done
    wait 2>/dev/null
    if [ "$keep" = 1 ] || [ "${#problems[@]}" -gt 0 ] || [ "${finished:-0}" != 1 ]; then
        echo "chaos: the run's folder (configs, logs, results) is kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { now=$(( ${EPOCHREALTIME/./} / 1000 )); }
spawn() { # spawn NAME LOG COMMAND...: starts it in the background; its pid in pid[NAME]
    local name=$1 log=$2
    shift 2
    setpriv --pdeathsig KILL "$@" >"$log" 2>&1 &
    pid[$name]=$!
    state[$name]=up
}
# Waits (at most MS) until the log holds the text, while the process lives.
wait_log() { # wait_log NAME LOG TEXT MS
    local deadline
    now_ms; deadline=$((now + $4))
    while :; do
        grep -q -- "$3" "$2" 2>/dev/null && return 0
        kill -0 "${pid[$1]}" 2>/dev/null || return 1
        now_ms; [ "$now" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

# Loopback ports from a range the kernel does not hand out for outgoing connections (32768 up).
declare -A taken_ports=()
free_port() {
    local p
    while :; do
        p=$((10000 + SRANDOM % 20000))
        [ -n "${taken_ports[$p]:-}" ] && continue
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
        taken_ports[$p]=1
        port=$p
        return
    done
}
client_port=() route_port=() http_port=()
for i in 0 1 2; do
    free_port; client_port[i]=$port
    free_port; route_port[i]=$port
    free_port; http_port[i]=$port
done
write_nats_config() {
    local i=$1
    {
        echo "listen: 127.0.0.1:${client_port[$i]}"
        echo "http: 127.0.0.1:${http_port[$i]}"
        echo "server_name: n$((i + 1))"
        echo "max_payload: 16MB"
        echo "max_pending: 64MB"
        echo "jetstream {"
        echo "  store_dir: \"$work/jetstream-$i\""
        echo "  max_memory_store: 64MB"
        echo "  max_file_store: 256MB"
        echo "}"
        echo "cluster {"
        echo "  name: chaos"
        echo "  listen: 127.0.0.1:${route_port[$i]}"
        echo "  routes: ["
        for j in 0 1 2; do echo "    nats-route://127.0.0.1:${route_port[$j]}"; done
        echo "  ]"
        echo "}"
    } >"$work/nats-$i.conf"
}
healthy() { curl -s -m 2 "http://127.0.0.1:${http_port[$1]}/healthz" 2>/dev/null | grep -q '"status": *"ok"'; }
start_nats() { # start_nats I: starts server nI and waits until it is ready and JetStream is current there
    local i=$1 name=n$1 log deadline
    incarnation[$name]=$(( ${incarnation[$name]:--1} + 1 ))
    log="$work/logs/$name.${incarnation[$name]}.log"
    spawn "$name" "$log" "$nats_server" -c "$work/nats-$i.conf"
    wait_log "$name" "$log" "Server is ready" 20000 || return 1
    now_ms; deadline=$((now + 60000))
    until healthy "$i"; do
        now_ms; [ "$now" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
list_from() { # the servers' list beginning with server $1: qdxd takes them in order
    local entries=() j
    for j in 0 1 2; do entries+=("127.0.0.1:${client_port[$(( ($1 + j) % 3 ))]}"); done
    (IFS=,; echo "nats://${entries[*]}")
}
qdx_name="$(list_from 0)/QDX"

start_qdxd() { # start_qdxd I: starts qdxd qI (its servers listed from nI) and waits until it serves
    local i=$1 name=q$1 log
    incarnation[$name]=$(( ${incarnation[$name]:--1} + 1 ))
    log="$work/logs/$name.${incarnation[$name]}.log"
    spawn "$name" "$log" env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID QT_LOGGING_RULES="qdxd.*.info=true" \
        QT_MESSAGE_PATTERN="%{time yyyy-MM-ddTHH:mm:ss.zzz} %{category}: %{message}" \
        "$bin/qdxd" --server "$(list_from "$i")" --gateway QDX --key-file "$work/qdxd.key" --replicas 3
    wait_log "$name" "$log" "serving" 40000
}
# The qdx programs: gateway key known, pinned keys and session tokens in the run's folder.
qdx_env() { # qdx_env SESSIONS-FOLDER COMMAND...
    local runtime=$1
    shift
    env QDX_GATEWAY_KEY="$(cat "$work/qdxd.public")" QDX_KNOWN_GATEWAYS="$work/known_gateways" \
        XDG_RUNTIME_DIR="$runtime" "$@"
}
start_backend() { # start_backend I: starts backend bI of class CHAOS and waits until it serves
    local i=$1 name=b$1 log
    incarnation[$name]=$(( ${incarnation[$name]:--1} + 1 ))
    log="$work/logs/$name.${incarnation[$name]}.log"
    spawn "$name" "$log" env QDX_KNOWN_GATEWAYS="$work/known_gateways" "$bin/qdx" serve --gateway "$qdx_name" \
        --class CHAOS --echo --name "chaos-b$i"
    wait_log "$name" "$log" "serving class" 20000
}
start_component() { # start_component NAME
    case $1 in
    n*) start_nats "${1#n}" ;;
    q*) start_qdxd "${1#q}" ;;
    b*) start_backend "${1#b}" ;;
    esac
}

echo "chaos: starting the cluster, qdxd and backends in $work"
for i in 0 1 2; do write_nats_config "$i"; done
for i in 0 1 2; do
    incarnation[n$i]=0
    spawn "n$i" "$work/logs/n$i.0.log" "$nats_server" -c "$work/nats-$i.conf"
done
for i in 0 1 2; do
    if ! wait_log "n$i" "$work/logs/n$i.0.log" "Server is ready" 20000; then
        cat "$work/logs/n$i.0.log" >&2
        problem "server n$i did not start"
        exit 1
    fi
done
now_ms; deadline=$((now + 60000))
for i in 0 1 2; do
    until healthy "$i"; do
        now_ms
        if [ "$now" -ge "$deadline" ]; then problem "JetStream of server n$i was not ready within 60 s"; exit 1; fi
        sleep 0.2
    done
done
"$bin/qdxd" keygen "$work/qdxd.key" >"$work/qdxd.public" || { problem "qdxd keygen failed"; exit 1; }
for i in 0 1; do
    if ! start_qdxd "$i"; then
        tail -n 20 "$work/logs/q$i.0.log" >&2
        problem "qdxd q$i did not serve within 40 s"
        exit 1
    fi
done
grep -q "3 copies" "$work/logs/q0.0.log" || problem "the session bucket does not have 3 copies"
for i in 0 1; do
    start_backend "$i" || { tail -n 20 "$work/logs/b$i.0.log" >&2; problem "backend b$i did not serve"; exit 1; }
done

# Sessions opened before the run: s1 used by load a, s2 by load d, s3 left idle until the end.
printf 'chaos-password\n' >"$work/password"
chmod 600 "$work/password"
for s in s1 s2 s3; do
    mkdir -p "$work/$s" && chmod 700 "$work/$s"
    if ! qdx_env "$work/$s" "$bin/qdx" session start --gateway "$qdx_name" --user "chaos-$s" \
        --password-file "$work/password" >"$work/logs/session-$s.log" 2>&1; then
        cat "$work/logs/session-$s.log" >&2
        problem "session $s could not be opened"
        exit 1
    fi
done
mkdir -p "$work/none" && chmod 700 "$work/none"

# The loads. Every line's text is its own, and every reply must hold it (--expect-echo).
lines() { # lines PREFIX KIND COUNT
    local i
    for i in $(seq 1 "$3"); do echo "$2 ECHO chaos-$1-$i"; done
}
lines a ZEB 64 >"$work/a.txt"
lines b ZEB 64 >"$work/b.txt"
lines c SRV 64 >"$work/c.txt"
lines d SRV 64 >"$work/d.txt"
# name: sessions folder, mode, concurrency, rate, more options
load_names=(a b c d)
declare -A load_desc=(
    [a]="no-wait, in session, ZEB"
    [b]="waited, ZEB"
    [c]="no-wait, SRV to the backends"
    [d]="waited, in session, SRV to the backends")
declare -A load_args=(
    [a]="--no-wait -c 16 --rate 120"
    [b]="--wait -c 3 --rate 60"
    [c]="--no-wait -c 8 --rate 80 --server CHAOS"
    [d]="--wait -c 2 --rate 30 --server CHAOS")
declare -A load_runtime=([a]=s1 [b]=none [c]=none [d]=s2)
declare -A load_in_flight=([a]=16 [b]=3 [c]=8 [d]=2)

# Memory: every second the resident size of each qdxd and load process, from /proc.
rss_sampler() {
    while [ ! -e "$work/stop-sampler" ]; do
        local line="" name p kb
        for name in q0 q1 "${load_names[@]/#/l}"; do
            p=$(cat "$work/pids/$name" 2>/dev/null) || continue
            kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null) || continue
            [ -n "$kb" ] && line+=" $name:$p:$kb"
        done
        echo "${EPOCHREALTIME}${line}" >>"$work/rss.log"
        # Where each load's clock stands: its last progress line's elapsed time, against ours.
        for name in "${load_names[@]}"; do
            p=$(tail -c 200 "$work/load-$name.err" 2>/dev/null | tr '\r' '\n' | awk '/^done / {e = $(NF - 1)} END {print e}')
            [ -n "$p" ] && echo "$name ${EPOCHREALTIME/./} $p" >>"$work/clocks.log"
        done
        sleep 1
    done
}
mkdir -p "$work/pids"
write_pids() { for name in q0 q1; do echo "${pid[$name]}" >"$work/pids/$name"; done; }
write_pids

echo "chaos: loads for ${duration_s} s on $qdx_name (time-out ${timeout_s} s)"
now_ms; t0=$now
: >"$work/clocks.log"
for l in "${load_names[@]}"; do
    # Started from this shell itself (env and setpriv replace themselves), so $! is qdx.
    # shellcheck disable=SC2086
    env QDX_GATEWAY_KEY="$(cat "$work/qdxd.public")" QDX_KNOWN_GATEWAYS="$work/known_gateways" \
        XDG_RUNTIME_DIR="$work/${load_runtime[$l]}" setpriv --pdeathsig KILL "$bin/qdx" run --gateway "$qdx_name" \
        ${load_args[$l]} --duration "${duration_s}s" --timeout "$timeout_s" --max-errors 1000000000 \
        --expect-echo --json --progress --context "chaos.$l" "$work/$l.txt" >"$work/load-$l.json" 2>"$work/load-$l.err" &
    load_pids+=($!)
    echo "$!" >"$work/pids/l$l"
done
rss_sampler &
sampler_pid=$!

# ---------------------------------------------------------------------------------------------------
# The schedule, in time order. A restart waits (bounded) until what it restarted serves again.
declare -A f_done_at=() f_restored_at=()
crashed=0
check_alive() {
    local name
    for name in "${!state[@]}"; do
        [ "${state[$name]}" = up ] || continue
        if ! kill -0 "${pid[$name]}" 2>/dev/null; then
            wait "${pid[$name]}" 2>/dev/null
            problem "$name ended by itself (not by the schedule); its log: $work/logs/$name.${incarnation[$name]}.log"
            crashed=$((crashed + 1))
            state[$name]=crashed
        fi
    done
}
elapsed() { now_ms; echo $((now - t0)); }
while read -r at kind f; do
    [ -n "$at" ] || continue
    now_ms
    left=$((t0 + at - now))
    [ "$left" -gt 0 ] && sleep "$(awk "BEGIN{print $left/1000}")"
    check_alive
    on=${f_on[$f]}
    if [ "$kind" = start ]; then
        f_done_at[$f]=$(elapsed)
        if [ "${state[$on]}" != up ]; then
            problem "fault $((f + 1)) found $on ${state[$on]}"
            continue
        fi
        if [ "${f_what[$f]}" = kill ]; then
            kill -KILL "${pid[$on]}"
            wait "${pid[$on]}" 2>/dev/null
            state[$on]=down
        else
            kill -STOP "${pid[$on]}"
            state[$on]=stopped
        fi
        printf 'chaos: %7.1f s  fault %d: %s %s\n' "$(awk "BEGIN{print ${f_done_at[$f]}/1000}")" "$((f + 1))" \
            "${f_what[$f]}" "$on"
    else
        case ${state[$on]} in
        down)
            if ! start_component "$on"; then
                problem "$on did not serve again within its bound after fault $((f + 1)); log: $work/logs/$on.${incarnation[$on]}.log"
            fi
            write_pids
            ;;
        stopped)
            kill -CONT "${pid[$on]}"
            state[$on]=up
            ;;
        esac
        f_restored_at[$f]=$(elapsed)
        printf 'chaos: %7.1f s  fault %d: %s again\n' "$(awk "BEGIN{print ${f_restored_at[$f]}/1000}")" \
            "$((f + 1))" "$on"
    fi
done <<<"$actions"
check_alive

# The loads end after their duration and at most a time-out more.
now_ms; deadline=$((t0 + duration_ms + timeout_s * 1000 + 60000))
for i in "${!load_names[@]}"; do
    l=${load_names[$i]}
    while kill -0 "${load_pids[$i]}" 2>/dev/null; do
        now_ms
        if [ "$now" -ge "$deadline" ]; then
            problem "load $l did not end within its duration and time-out (and a minute more)"
            kill -KILL "${load_pids[$i]}"
            break
        fi
        sleep 0.2
    done
    wait "${load_pids[$i]}"
    load_code[i]=$?
    load_pids[i]=
done
touch "$work/stop-sampler"
wait "$sampler_pid"
sampler_pid=""
check_alive

# ---------------------------------------------------------------------------------------------------
# Checks.
total_errreplies=0 total_sent=0 total_replied=0 total_timed=0 total_cancelled=0 total_failed=0 total_mismatched=0 max_stall=0
echo
echo "Loads"
printf '  %-4s %-40s %7s %7s %7s %7s %7s %7s %8s %4s\n' load what sent replied "err rep" "t/out" failed mismat "max ms" exit
for i in "${!load_names[@]}"; do
    l=${load_names[$i]}
    summary="$work/load-$l.json"
    if ! jq -e . "$summary" >/dev/null 2>&1; then
        problem "load $l printed no summary (exit ${load_code[$i]}): $(tail -c 400 "$work/load-$l.err" | tr '\r' '\n' | tail -n 3)"
        continue
    fi
    read -r sent replied errreplies timed cancelled failed mismatched balanced maxms < <(jq -r \
        '[.sent, .replied, .errorReplies, .timedOut, .cancelled, .failed, .mismatched, .balanced, .latency.maxMs] | @tsv' "$summary")
    printf '  %-4s %-40s %7d %7d %7d %7d %7d %7d %8.1f %4s\n' "$l" "${load_desc[$l]}" "$sent" "$replied" "$errreplies" \
        "$timed" "$failed" "$mismatched" "$maxms" "${load_code[$i]}"
    [ "$errreplies" -eq 0 ] || echo "  ($l's first error: $(jq -r .firstError "$summary"))"
    [ "$balanced" = true ] || problem "load $l does not balance: sent $sent != replied $replied + timed out $timed + cancelled $cancelled + failed $failed"
    [ "$mismatched" -eq 0 ] || problem "load $l: $mismatched reply(ies) did not hold their request's text: $(jq -r .firstError "$summary")"
    case ${load_code[$i]} in 0 | 1) ;; *) problem "load $l ended with exit code ${load_code[$i]}" ;; esac
    [ "$sent" -gt 0 ] || problem "load $l sent nothing"
    total_sent=$((total_sent + sent)) total_replied=$((total_replied + replied)) total_timed=$((total_timed + timed))
    total_cancelled=$((total_cancelled + cancelled)) total_failed=$((total_failed + failed))
    total_mismatched=$((total_mismatched + mismatched)) total_errreplies=$((total_errreplies + errreplies))
    max_stall=$(awk "BEGIN{print ($maxms > $max_stall) ? $maxms : $max_stall}")
done

# Each error a load counted belongs to an episode (one fault, or a qdxd's and a backend's together)
# when its request was sent from 2.5 s before the episode's first fault (in flight when it struck,
# perhaps waiting behind others in qdxd) to 1 s after its last fault ended (the restarted process
# served again, or SIGCONT); episodes start at least 4 s after the one before ended, so these
# windows never overlap. The loads' progress lines give their error count every 200 ms, on the
# load's clock, which starts a little after ours (measured while it ran); a time-out is counted a
# time-out after its request was sent (within 0.4 s). A load whose errors were all time-outs is
# placed exactly so; one with refused sends or error replies too (counted at once) places an error
# at the moment it was counted when no episode fits it as a time-out.
: >"$work/faults.txt"
for f in "${!f_at[@]}"; do
    [ -n "${f_done_at[$f]:-}" ] || continue
    echo "${f_episode[$f]} ${f_done_at[$f]} ${f_restored_at[$f]:-$duration_ms}" >>"$work/faults.txt"
done
declare -A per_episode=() per_episode_load=() load_offset=() episode_faults=()
for f in "${!f_at[@]}"; do
    episode_faults[${f_episode[$f]}]=$(( ${episode_faults[${f_episode[$f]}]:-0} + 1 ))
done
unexplained=0
for l in "${load_names[@]}"; do
    summary="$work/load-$l.json"
    immediate=$(jq -r '.failed + .errorReplies + .mismatched' "$summary" 2>/dev/null) || immediate=1
    # How much later the load's clock started than ours: at least the smallest difference seen
    # between our time and its last progress line's (which is at most 200 ms old when read).
    offset=$(awk -v load="$l" -v t0="$t0" '$1 == load { d = int($2 / 1000) - t0 - $3 * 1000
                                                        if (!seen || d < min) { min = d; seen = 1 } }
                                            END { print seen ? (min > 0 ? min : 0) : 0 }' "$work/clocks.log")
    load_offset[$l]=$offset
    while read -r ep count sent_ms; do
        if [ "$ep" -ge 0 ]; then
            per_episode[$ep]=$(( ${per_episode[$ep]:-0} + count ))
            per_episode_load[$ep.$l]=$(( ${per_episode_load[$ep.$l]:-0} + count ))
        else
            unexplained=$((unexplained + count))
            echo "chaos: load $l: $count error(s) of requests sent at about $(awk "BEGIN{print $sent_ms/1000}") s, outside every fault" >&2
        fi
    done < <(tr '\r' '\n' <"$work/load-$l.err" | awk -v timeout=$((timeout_s * 1000)) -v immediate="$immediate" \
        -v offset="$offset" '
        FNR == NR {
            if (!($1 in from) || $2 - 2500 < from[$1]) from[$1] = $2 - 2500
            if (!($1 in to) || $3 + 1000 > to[$1]) to[$1] = $3 + 1000
            next
        }
        /^done / {
            for (i = 1; i <= NF; ++i) { if ($i == "errors") e = $(i + 1) + 0; if ($i == "elapsed") t = $(i + 1) * 1000 + offset }
            if (e <= last) next
            best = -1
            for (k in from)
                if (t - timeout - 400 <= to[k] && t - timeout >= from[k]) best = k
            if (best < 0 && immediate > 0)
                for (k in from)
                    if (t - 400 <= to[k] && t >= from[k]) best = k
            printf "%d %d %d\n", best, e - last, t - timeout
            last = e
        }' "$work/faults.txt" -)
done
echo
echo "Faults (the loads' clocks started $(for l in "${load_names[@]}"; do printf '%s +%s ms  ' "$l" "${load_offset[$l]}"; done)after the script's)"
printf '  %3s %9s %-6s %-4s %8s %9s %9s  %s\n' "#" "at s" fault on "held s" "back s" failures "by load (a fault that struck with the one above shares its row)"
for f in "${!f_at[@]}"; do
    back="-"
    [ -n "${f_restored_at[$f]:-}" ] && [ -n "${f_done_at[$f]:-}" ] && back=$(awk "BEGIN{printf \"%.1f\", (${f_restored_at[$f]}-${f_done_at[$f]})/1000}")
    ep=${f_episode[$f]}
    cost="${per_episode[$ep]:-0}" by=""
    if [ "$f" -gt 0 ] && [ "${f_episode[$((f - 1))]}" = "$ep" ]; then
        cost="\""
    else
        for l in "${load_names[@]}"; do
            [ "${per_episode_load[$ep.$l]:-0}" -gt 0 ] && by+="$l ${per_episode_load[$ep.$l]}  "
            # A fault can cost a load what it has in flight when it strikes, no more.
            bound=$(( load_in_flight[$l] * episode_faults[$ep] ))
            if [ "${per_episode_load[$ep.$l]:-0}" -gt "$bound" ]; then
                problem "fault $((f + 1)) (${f_what[$f]} ${f_on[$f]}) cost load $l ${per_episode_load[$ep.$l]} requests, more than the $bound it can have in flight"
            fi
        done
    fi
    printf '  %3d %9.1f %-6s %-4s %8.1f %9s %9s  %s\n' "$((f + 1))" "$(awk "BEGIN{print ${f_done_at[$f]:-0}/1000}")" \
        "${f_what[$f]}" "${f_on[$f]}" "$(awk "BEGIN{print ${f_hold[$f]}/1000}")" "$back" "$cost" "$by"
done
[ "$unexplained" -eq 0 ] || problem "$unexplained error(s) were counted outside every fault's window"

# Sessions opened before the run still answer after it.
echo
echo "Sessions"
for s in s1 s2 s3; do
    status=$(qdx_env "$work/$s" "$bin/qdx" status --json --gateway "$qdx_name" 2>&1)
    answer=$(qdx_env "$work/$s" "$bin/qdx" send --json --timeout 10 --gateway "$qdx_name" "ZEB ECHO after-$s" 2>&1)
    code=$?
    in_session=$(jq -r '.inSession' <<<"$status" 2>/dev/null)
    user=$(jq -r '.userId' <<<"$status" 2>/dev/null)
    text=$(jq -r '.reply // empty' <<<"$answer" 2>/dev/null)
    printf '  %-3s in session %-5s user %-10s send exit %d reply %s\n' "$s" "$in_session" "$user" "$code" "$text"
    if [ "$in_session" != true ] || [ "$user" != "chaos-$s" ]; then
        problem "session $s is not open after the run: $status"
    fi
    if [ "$code" -ne 0 ] || [[ $text != *after-$s* ]]; then
        problem "session $s does not answer after the run: $answer"
    fi
done

# Memory: each qdxd and load process from its sample at 5 s of its life (or its first) to its largest.
rss_bound_kb=$((64 * 1024))
echo
echo "Memory (resident, from /proc; bound: growth at most $((rss_bound_kb / 1024)) MiB per process)"
rss_report=$(awk -v bound="$rss_bound_kb" '
    { t = $1; for (i = 2; i <= NF; ++i) { split($i, a, ":"); key = a[1] ":" a[2]
        if (!(key in first)) { first[key] = a[3]; firstT[key] = t; base[key] = a[3]; order[++n] = key }
        else if (t - firstT[key] <= 5) base[key] = a[3]
        if (a[3] > peak[key]) peak[key] = a[3] } }
    END { for (k = 1; k <= n; ++k) { key = order[k]; split(key, a, ":")
        growth = peak[key] - base[key]
        printf "  %-3s pid %-8s base %7.1f MiB  peak %7.1f MiB  growth %6.1f MiB%s\n", a[1], a[2], base[key] / 1024,
               peak[key] / 1024, growth / 1024, (growth > bound ? "  OVER" : "") } }' "$work/rss.log")
echo "$rss_report"
grep -q "OVER" <<<"$rss_report" && problem "a process grew past the memory bound (see above)"

# Summary.
balance=ok
[ "$total_sent" -eq $((total_replied + total_timed + total_cancelled + total_failed)) ] || balance=FAILED
kills=0 stalls=0
for f in "${!f_at[@]}"; do
    [ -n "${f_done_at[$f]:-}" ] || continue
    if [ "${f_what[$f]}" = kill ]; then kills=$((kills + 1)); else stalls=$((stalls + 1)); fi
done
echo
echo "Summary (seed $seed, ${duration_s} s, time-out ${timeout_s} s)"
printf '  %-28s %s\n' "faults injected" "$((kills + stalls)) ($kills kill -9 and restart, $stalls SIGSTOP/SIGCONT)"
printf '  %-28s %s\n' "requests sent" "$total_sent"
printf '  %-28s %s\n' "replied" "$total_replied"
printf '  %-28s %s\n' "failed" "$((total_timed + total_failed + total_errreplies)) ($total_timed timed out, $total_failed sends refused, $total_errreplies error replies)"
printf '  %-28s %s\n' "cancelled" "$total_cancelled"
printf '  %-28s %s\n' "balance" "$balance: $total_sent = $total_replied + $total_timed + $total_cancelled + $total_failed"
printf '  %-28s %s\n' "mismatched replies" "$total_mismatched"
printf '  %-28s %s\n' "errors outside a fault" "$unexplained"
printf '  %-28s %s ms\n' "max stall seen by a client" "$max_stall"
printf '  %-28s %s\n' "processes that died alone" "$crashed"
[ "$balance" = ok ] || problem "the run does not balance"
finished=1
if [ "${#problems[@]}" -gt 0 ]; then
    echo
    echo "chaos: FAILED (seed $seed):"
    for p in "${problems[@]}"; do echo "  - $p"; done
    exit 1
fi
echo
echo "chaos: every check held (seed $seed)"
exit 0
