#!/bin/sh
# Three computers in network namespaces on one bridge with a default route:
# discovery by real broadcast to 255.255.255.255:41234 elects one leader on
# all three, and each one's LAN address is its own bridge address.
# Needs root and `ip netns`; otherwise the test is skipped (exit 77).
set -u
BIN=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: creating network namespaces needs root"; exit 77; fi
if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
    echo "skipped: no usable 'ip netns'"; exit 77
fi
command -v curl >/dev/null 2>&1 || { echo "skipped: curl is missing"; exit 77; }

tag=$$
hub=tvhub$tag
work=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    sleep 0.5
    for p in $pids; do kill -9 "$p" 2>/dev/null; done
    for i in 1 2 3; do ip netns del "tv$i-$tag" 2>/dev/null; done
    ip netns del "$hub" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

ip netns add "$hub" || fail "cannot add a namespace"
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
ip -n "$hub" addr add 10.231.0.254/24 dev br0
for i in 1 2 3; do
    ns="tv$i-$tag"
    ip netns add "$ns"
    ip link add "tva$i$tag" type veth peer name "tvb$i$tag" || fail "cannot add a veth pair"
    ip link set "tva$i$tag" netns "$ns"
    ip link set "tvb$i$tag" netns "$hub"
    ip -n "$hub" link set "tvb$i$tag" master br0
    ip -n "$hub" link set "tvb$i$tag" up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "tva$i$tag" name eth0
    ip -n "$ns" addr add "10.231.0.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 10.231.0.254
done

# The practice's channel key, which every announcement must prove, in each
# credential folder as the core's file store keeps it (base64 of its base64).
service=com.quillfen.talvenora.lan-sync-org-channel-key
account=$(printf %s org-netns | sha256sum | cut -c1-16)
entry=$(printf %s "${#service}:$service$account" | sha256sum | cut -c1-64).entry
channel_key=$(head -c 32 /dev/urandom | base64 -w0 | tr -d '\n' | base64 -w0)

# One core per namespace, each with a home, a credential folder and a machine of its own.
for i in 1 2 3; do
    home="$work/pc$i"
    mkdir -p "$home/home" "$home/data" "$home/state" "$home/run" "$home/tmp" "$home/keys"
    chmod 700 "$home/run" "$home/keys"
    (umask 077; printf %s "$channel_key" >"$home/keys/$entry")
    ip netns exec "tv$i-$tag" env -u TALVENORA_KEYRING_MEMORY -u TALVENORA_LAN_DISCOVERY_PORT \
        -u TALVENORA_LAN_DISCOVERY_TARGETS HOME="$home/home" XDG_DATA_HOME="$home/data" \
        XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" \
        TALVENORA_KEYRING_DIR="$home/keys" TALVENORA_MACHINE_ID="netns-machine-$i" DISPLAY= WAYLAND_DISPLAY= \
        "$BIN" --headless --port 0 >"$home/out" 2>"$home/err" &
    pids="$pids $!"
done

url_of() {
    n=0
    while [ $n -lt 240 ]; do
        u=$(sed -n 's/^TALVENORA_URL=//p' "$work/pc$1/out")
        [ -n "$u" ] && { echo "$u"; return 0; }
        sleep 0.25; n=$((n + 1))
    done
    return 1
}
# call <computer> <command> <json>
call() {
    u=$(url_of "$1") || fail "computer $1 printed no URL: $(cat "$work/pc$1/err")"
    base=${u%%/\?token=*}
    token=${u##*token=}
    ip netns exec "tv$1-$tag" curl -s -X POST -H "X-Talvenora-Token: $token" -H 'Content-Type: application/json' \
        --data "$3" "$base/ipc/$2"
}

for i in 1 2 3; do
    r=$(call $i local_sync_start "{\"deviceId\":\"d${i}000000000000000000000000000000\",\"organizationId\":\"org-netns\"}")
    [ "$r" = '{"ok":null}' ] || fail "start on computer $i answered $r"
    r=$(call $i local_sync_get_local_ip '{}')
    [ "$r" = "{\"ok\":\"10.231.0.$i\"}" ] || fail "computer $i gives its LAN address as $r"
done

leader='"leader_device_id":"d1000000000000000000000000000000"'
n=0
while :; do
    agreed=yes
    for i in 1 2 3; do
        s=$(call $i local_sync_status '{}')
        case "$s" in *'"peer_count":2'*"$leader"*) ;; *) agreed=no ;; esac
    done
    [ $agreed = yes ] && break
    n=$((n + 1))
    [ $n -lt 120 ] || fail "no agreement: $(for i in 1 2 3; do call $i local_sync_status '{}'; echo; done)"
    sleep 0.25
done
s=$(call 1 local_sync_status '{}')
case "$s" in *'"status":"Leader"'*) ;; *) fail "computer 1 is not the leader: $s" ;; esac
s=$(call 3 local_sync_get_peers '{}')
case "$s" in *'"ip_address":"10.231.0.1"'*'"is_leader":true'*) ;; *) fail "peers seen from computer 3: $s" ;; esac
echo "three computers agree on one leader over a real broadcast"
exit 0
