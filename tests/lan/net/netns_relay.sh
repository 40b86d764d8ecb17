#!/bin/sh
# A relay between the hosting computer's network and a joiner's: it replays
# the host's announcements to the joiner as its own, forwards the joiner's
# connection to the host and logs every byte it passes on, websocket frames
# unmasked. The joiner gets in with its invite code through the relay, and
# the relay's log never holds that code, in any case or hyphenation.
# Usage: netns_relay.sh <talvenora> <sync-relay>
set -u
. "$(dirname "$0")/netns_common.sh"
netns_sandbox "$0" "$@"
BIN=$1
RELAY=$2
netns_begin
# The sandbox is the relay; it routes nothing, so the joiner reaches the
# host only through what the relay forwards.
echo 0 >/proc/sys/net/ipv4/ip_forward 2>/dev/null
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || fail "the relay's sandbox routes packets"
netns_new host
netns_new joiner
netns_link host 10.232.1.1 10.232.1.254
netns_link joiner 10.232.2.2 10.232.2.254

"$RELAY" "$work/relay.log" 10.232.1.1 10.232.1.254 10.232.2.254 >"$work/relay.out" 2>&1 &
pids="$pids $!"
relay_ready() { grep -q RELAY_READY "$work/relay.out"; }
eventually "the relay did not start: $(cat "$work/relay.out")" relay_ready

host_id=a1000000000000000000000000000000
joiner_id=b2000000000000000000000000000000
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

# The joiner is admitted through the relay and takes the practice's data.
eventually "the joiner never completed its handshake with the host" \
    logged joiner "[LocalSync] Handshake complete with leader: $host_id "
eventually "the joiner never imported the practice's data" logged joiner "[LocalSync] Snapshot imported: "
logged host "[LocalSync] Client registered: $joiner_id" || fail "the host did not register the joiner"
s=$(ok joiner local_sync_status '{}')
case "$s" in *'"status":"Connected"'*) ;; *) fail "joiner status: $s" ;; esac
case "$s" in *"\"leader_device_id\":\"$host_id\""*) ;; *) fail "joiner status: $s" ;; esac
p=$(ok joiner local_sync_get_peers '{}')
case "$p" in *"\"device_id\":\"$host_id\""*'"ip_address":"10.232.2.254"'*) ;;
    *) fail "the joiner does not see the host at the relay's address: $p" ;; esac

# The relay read the whole exchange in the clear: the announcements, the
# joiner's handshake and the host's answer.
log="$work/relay.log"
grep -a -q "^udp host: TALVENORA|1.0|$host_id|" "$log" || fail "the relay logged no announcement of the host"
grep -a "^tcp joiner->host frame op 1: " "$log" | grep -a -q "\"invite_proof_b64\":" ||
    fail "the relay did not read the joiner's handshake"
grep -a "^tcp host->joiner frame op 1: " "$log" | grep -a -q "\"invite_ack_proof_b64\":" ||
    fail "the relay did not read the host's answer"
! grep -a -q "^tcp .* compressed: " "$log" || fail "frames went compressed; the relay could not read them"
! holds_code "$log" "$code" || fail "the relay saw the invite code $code"
echo "a joiner admitted through a reading relay never showed it the invite code"
exit 0
