#!/usr/bin/env python3
"""What the practice's database of a running core holds of one chat room:
the count of its rows in each chat table, the count of queued envelopes
waiting for devices, how many of those hold one of the given texts in the
clear, and the devices whose keys it trusts (verified, not removed). Prints
one JSON object; fails when no practice database opens.

Usage: chatRows.py <data folder> <keyring folder> <room id> [<text>...]"""

import ctypes
import ctypes.util
import glob
import json
import os
import sys

from peerCompletion import database_key, quote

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
    lib = ctypes.CDLL(ctypes.util.find_library("sqlcipher") or "libsqlcipher.so.1")
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.sqlite3_step.argtypes = [ctypes.c_void_p]
    lib.sqlite3_column_int64.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_int64.restype = ctypes.c_int64
    lib.sqlite3_column_blob.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_blob.restype = ctypes.c_void_p
    lib.sqlite3_column_bytes.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
    key = database_key(keyring)

    def rows(db, sql, read):
        st = ctypes.c_void_p()
        if lib.sqlite3_prepare_v2(db, sql.encode(), -1, ctypes.byref(st), None) != 0:
            return None
        out = []
        while lib.sqlite3_step(st) == 100:  # a row
            out.append(read(st))
        lib.sqlite3_finalize(st)
        return out

    for path in sorted(glob.glob(os.path.join(data, "**", "org-*.db"), recursive=True)):
        db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
            continue
        lib.sqlite3_busy_timeout(db, 10000)
        found = None
        if lib.sqlite3_exec(db, f"PRAGMA key = \"x'{key}'\";".encode(), None, None, None) == 0:
            counts = {}
            for table, column in ROOM_COLUMNS:
                got = rows(db, f"SELECT COUNT(*) FROM {table} WHERE {column} = {quote(room)}", lambda st: lib.sqlite3_column_int64(st, 0))
                if got is None:
                    break
                counts[table] = got[0]
            blobs = rows(
                db,
                "SELECT sealed_envelope FROM chat_delivery_queue",
                lambda st: ctypes.string_at(lib.sqlite3_column_blob(st, 0), lib.sqlite3_column_bytes(st, 0)),
            )
            devices = rows(
                db,
                "SELECT id FROM org_device_keys WHERE identity_verified = 1 AND is_deleted = 0 ORDER BY id",
                lambda st: ctypes.string_at(lib.sqlite3_column_blob(st, 0), lib.sqlite3_column_bytes(st, 0)).decode(),
            )
            if len(counts) == len(ROOM_COLUMNS) and blobs is not None and devices is not None:
                found = {
                    "devices": devices,
                    "rows": counts,
                    "queued": len(blobs),
                    "queuedInClear": sum(1 for b in blobs if any(t in b for t in texts)),
                }
        lib.sqlite3_close(db)
        if found is not None:
            print(json.dumps(found))
            return
    sys.exit("no practice database opened")


if __name__ == "__main__":
    main()
