# Shared by the network-namespace tests (sourced, not run). Each test runs in
# a sandbox of its own: a user and network namespace made by `unshare -rn`, so
# it needs no root where user namespaces are allowed and cannot touch the
# machine's network, and a process namespace, so that whatever the test
# started ends with it however it ends. Inside it every computer is a
# network namespace held by a sleeping process and joined to the sandbox by a
# veth pair; its core runs there under `nsenter`.
#
# A test first calls `netns_sandbox "$0" "$@"`: outside the sandbox it re-runs
# the test inside one, or skips it (exit 77) when namespaces are unavailable.
# Then `netns_begin`, which makes the work folder and the clean-up.

netns_skip() {
    echo "skipped: $*"
    exit 77
}

netns_sandbox() {
    [ -n "${TALVENORA_NETNS_SANDBOX:-}" ] && return 0
    for tool in unshare nsenter ip curl; do
        command -v "$tool" >/dev/null 2>&1 || netns_skip "'$tool' is missing"
    done
    sandbox="unshare -rn --pid --fork --kill-child --mount-proc"
    $sandbox true 2>/dev/null || netns_skip "namespaces are unavailable here ('$sandbox' failed)"
    TALVENORA_NETNS_SANDBOX=1 exec $sandbox sh "$@"
}

fail() {
    {
        echo "FAIL: $*"
        for f in "$work"/*/out "$work"/*/err; do
            [ -s "$f" ] && { echo "--- $f (last lines)"; tail -n 40 "$f"; }
        done
    } >&2
    exit 1
}

netns_begin() {
    work=$(mktemp -d)
    pids=""
    trap netns_end EXIT
    trap 'exit 1' INT TERM HUP PIPE
    ip link set lo up
}

netns_end() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    n=0
    for p in $pids; do
        while kill -0 "$p" 2>/dev/null && [ $n -lt 20 ]; do sleep 0.1; n=$((n + 1)); done
        kill -9 "$p" 2>/dev/null
    done
    rm -rf "$work"
}

# netns_new NAME: a computer's network namespace, held by a sleeping process.
netns_new() {
    unshare -n sleep 3600 &
    eval "ns_$1=$!"
    pids="$pids $!"
    own=$(readlink /proc/$$/ns/net)
    n=0
    # Ready once the process has left the sandbox's namespace.
    while :; do
        theirs=$(readlink /proc/$!/ns/net 2>/dev/null)
        [ -n "$theirs" ] && [ "$theirs" != "$own" ] && return 0
        n=$((n + 1))
        [ $n -lt 100 ] || netns_skip "a network namespace cannot be made inside the sandbox"
        sleep 0.05
    done
}

# netns_link NAME ADDRESS GATEWAY [BRIDGE]: a veth pair from the sandbox into
# NAME; there eth0 gets ADDRESS/24 and a default route via GATEWAY. The
# sandbox's end joins BRIDGE when one is named, else takes GATEWAY/24 itself.
netns_link() {
    eval "_p=\$ns_$1"
    ip link add "v$1" type veth peer name eth0 netns "$_p" 2>/dev/null ||
        netns_skip "a veth pair cannot be made inside the sandbox"
    if [ -n "${4:-}" ]; then
        ip link set "v$1" master "$4" || fail "cannot put v$1 on $4"
    else
        ip addr add "$3/24" dev "v$1" || fail "cannot address v$1"
    fi
    ip link set "v$1" up
    nsenter -t "$_p" -n sh -c "ip link set lo up && ip addr add $2/24 dev eth0 && ip link set eth0 up &&
        ip route add default via $3" || fail "cannot set up the network of $1"
}

# core_start NAME: a talvenora core in NAME's namespace with a home, a
# credential folder and a machine id of its own, announcing by broadcast.
core_start() {
    eval "_p=\$ns_$1"
    home="$work/$1"
    mkdir -p "$home/home" "$home/data" "$home/state" "$home/run" "$home/tmp" "$home/keys"
    chmod 700 "$home/run"
    nsenter -t "$_p" -n env -u TALVENORA_KEYRING_MEMORY -u TALVENORA_LAN_DISCOVERY_PORT \
        -u TALVENORA_LAN_DISCOVERY_TARGETS HOME="$home/home" XDG_DATA_HOME="$home/data" \
        XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" \
        TALVENORA_KEYRING_DIR="$home/keys" TALVENORA_MACHINE_ID="netns-$1" TALVENORA_LAN_SYNC_TICK_MS=250 \
        DISPLAY= WAYLAND_DISPLAY= "$BIN" --headless --port 0 >"$home/out" 2>"$home/err" &
    pids="$pids $!"
}

url_of() {
    n=0
    while [ $n -lt 240 ]; do
        u=$(sed -n 's/^TALVENORA_URL=//p' "$work/$1/out")
        [ -n "$u" ] && { echo "$u"; return 0; }
        sleep 0.25
        n=$((n + 1))
    done
    return 1
}

# call NAME COMMAND JSON: the core's answer to one command.
call() {
    u=$(url_of "$1") || fail "the core of $1 printed no URL"
    eval "_p=\$ns_$1"
    nsenter -t "$_p" -n curl -s -X POST -H "X-Talvenora-Token: ${u##*token=}" -H 'Content-Type: application/json' \
        --data "$3" "${u%%/\?token=*}/ipc/$2"
}

# ok NAME COMMAND JSON: the answer of a command that must succeed.
ok() {
    r=$(call "$@")
    case "$r" in '{"ok":'*) echo "$r" ;; *) fail "$2 on $1 answered $r" ;; esac
}

# invite NAME DEVICE_ID: an invite code made on NAME once it hosts (only the
# hosting computer makes them); polled as `eventually` does.
invite() {
    n=0
    while :; do
        r=$(call "$1" local_sync_create_invite "{\"deviceId\":\"$2\"}")
        _code=$(echo "$r" | sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
        [ -n "$_code" ] && { echo "$_code"; return 0; }
        n=$((n + 1))
        [ $n -lt 240 ] || fail "$1 made no invite code: $r"
        sleep 0.25
    done
}

# logged NAME TEXT: the core of NAME has written a line holding TEXT.
logged() {
    cat "$work/$1/out" "$work/$1/err" | grep -a -q -F -- "$2"
}

# eventually WHAT COMMAND...: polls the command every 0.25 s, at most 60 s.
eventually() {
    what=$1
    shift
    n=0
    until "$@"; do
        n=$((n + 1))
        [ $n -lt 240 ] || fail "$what"
        sleep 0.25
    done
}

# holds_code FILE CODE: FILE holds the invite code in any case and with any
# hyphens (all of them are taken out of both before comparing).
holds_code() {
    want=$(printf %s "$2" | tr -d '\055' | tr '[:lower:]' '[:upper:]')
    tr -d '\055' <"$1" | tr '[:lower:]' '[:upper:]' | grep -a -q -F -- "$want"
}

# The check above finds the code however it is written; it is tried on a
# sample first, so that a check that cannot fail is caught.
holds_code_selfcheck() {
    printf 'x{"invite":"%s"}y' "$(printf %s "$1" | tr '[:upper:]' '[:lower:]' | sed 's/-//; s/^\(..\)/\1-/')" \
        >"$work/sample"
    holds_code "$work/sample" "$1" || fail "the code check does not find $1 written otherwise"
}
