#!/bin/sh
# A computer on the practice's network that holds nothing of the practice
# announces the practice with a huge authority and a proof no key backs. A
# joiner counts only a host whose announcements prove the invitation it
# holds: it ignores the rogue (and says so once), never connects to it, and
# reaches the real host.
# Usage: netns_rogue_host.sh <talvenora> <scripted-rogue-host>
set -u
. "$(dirname "$0")/netns_common.sh"
netns_sandbox "$0" "$@"
BIN=$1
ROGUE=$2
netns_begin
# The sandbox is the network: one bridge with every computer on it.
ip link add br0 type bridge 2>/dev/null || netns_skip "a bridge cannot be made inside the sandbox"
ip link set br0 up
ip addr add 10.233.0.254/24 dev br0
netns_new host
netns_new joiner
netns_new rogue
netns_link host 10.233.0.1 10.233.0.254 br0
netns_link joiner 10.233.0.2 10.233.0.254 br0
netns_link rogue 10.233.0.3 10.233.0.254 br0

host_id=a1000000000000000000000000000000
joiner_id=b2000000000000000000000000000000
rogue_id=f9000000000000000000000000000000
mkdir -p "$work/rogue"
nsenter -t "$ns_rogue" -n "$ROGUE" "$rogue_id" org-netns "$work/rogue/frames" >"$work/rogue/out" 2>"$work/rogue/err" &
pids="$pids $!"
rogue_ready() { grep -q '^ROGUE_PORT=' "$work/rogue/out"; }
eventually "the rogue did not start" rogue_ready

org='"organizationId":"org-netns"'
core_start host
core_start joiner
for c in host joiner; do
    ok $c crypto_bootstrap '{}' >/dev/null
    ok $c switch_organization_database "{$org}" >/dev/null
done
ok host local_sync_start "{\"deviceId\":\"$host_id\",$org,\"deviceName\":\"Front desk\"}" >/dev/null
code=$(invite host "$host_id") || exit 1
holds_code_selfcheck "$code"
ok joiner local_sync_join_with_invite "{\"inviteCode\":\"$code\"}" >/dev/null
ok joiner local_sync_start "{\"deviceId\":\"$joiner_id\",$org,\"deviceName\":\"Desk 1\"}" >/dev/null

# The joiner ignores the rogue's announcements.
eventually "the joiner did not say it ignores the rogue" logged joiner \
    "[LocalSync] Ignoring announcements from 10.233.0.3 claiming to be $rogue_id: they do not prove they belong to this practice"
frames="$work/rogue/frames"

# Then it reaches the real host and takes the practice's data.
eventually "the joiner never completed its handshake with the host" \
    logged joiner "[LocalSync] Handshake complete with leader: $host_id "
eventually "the joiner never imported the practice's data" logged joiner "[LocalSync] Snapshot imported: "
tried=$(grep -c '^connection$' "$frames")
[ "$tried" = 0 ] || fail "the joiner connected to the rogue"
logged host "[LocalSync] Client registered: $joiner_id" || fail "the host did not register the joiner"
lists() { ok "$1" local_sync_get_peers '{}' | grep -q "\"device_id\":\"$2\""; }
eventually "the host does not list the joiner" lists host "$joiner_id"
eventually "the joiner does not list the host" lists joiner "$host_id"
s=$(ok joiner local_sync_status '{}')
case "$s" in *'"status":"Connected"'*) ;; *) fail "joiner status: $s" ;; esac
case "$s" in *"\"leader_device_id\":\"$host_id\""*) ;; *) fail "joiner status: $s" ;; esac
# The rogue is still announcing (and now heard by a joiner that holds the
# practice's key), yet nobody connected to it.
[ "$(grep -c '^connection$' "$frames")" = "$tried" ] || fail "the joiner went back to the rogue"
! logged joiner "[LocalSync] Handshake complete with leader: $rogue_id" || fail "the joiner followed the rogue"
! grep -q '"type":"SnapshotRequest"' "$frames" || fail "the joiner asked the rogue for the practice's data"
! holds_code "$frames" "$code" || fail "the rogue received the invite code $code"
echo "a joiner ignored a rogue host and reached the real host"
exit 0
