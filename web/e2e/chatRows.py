#!/usr/bin/env python3
"""What the practice's database of a running core holds of one chat room:
the count of its rows in each chat table, the count of queued envelopes
waiting for devices, how many of those hold one of the given texts in the
clear, and the devices whose keys it trusts (verified, not removed). Prints
one JSON object; fails when no practice database opens.

Usage: chatRows.py <data folder> <keyring folder> <room id> [<text>...]"""

import json
import sys

from peerCompletion import quote, read_in_database

# Each chat table and the column that names a room in it.
ROOM_COLUMNS = [
    ("chat_rooms", "id"),
    ("chat_room_members", "room_id"),
    ("chat_read_state", "room_id"),
    ("chat_messages", "room_id"),
    ("chat_message_reactions", "room_id"),
    ("chat_messages_fts", "room_id"),
]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    data, keyring, room = sys.argv[1:4]
    texts = [t.encode() for t in sys.argv[4:]]

    def read(rows):
        counts = {}
        for table, column in ROOM_COLUMNS:
            got = rows(f"SELECT COUNT(*) FROM {table} WHERE {column} = {quote(room)}")
            if got is None:
                return None
            counts[table] = got[0][0]
        blobs = rows("SELECT sealed_envelope FROM chat_delivery_queue")
        devices = rows("SELECT id FROM org_device_keys WHERE identity_verified = 1 AND is_deleted = 0 ORDER BY id")
        if blobs is None or devices is None:
            return None
        sealed = [b if isinstance(b, bytes) else str(b).encode() for (b,) in blobs]
        return {
            "devices": [str(d) for (d,) in devices],
            "rows": counts,
            "queued": len(sealed),
            "queuedInClear": sum(1 for b in sealed if any(t in b for t in texts)),
        }

    found = read_in_database(data, keyring, read)
    if found is None:
        sys.exit("no practice database opened")
    print(json.dumps(found))


if __name__ == "__main__":
    main()
