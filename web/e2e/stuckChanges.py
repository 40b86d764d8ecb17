#!/usr/bin/env python3
"""Records changes that keep failing to land, as the sync passes of a running
core would have counted them, in every database of a data folder that keeps
the stuck-change tally: two patients stuck toward one peer (one of them toward
a second peer too), one invoice, and a catch-up the host could not build.

Usage: stuckChanges.py <data folder> <keyring folder>
Prints the database files it wrote to."""

import ctypes
import ctypes.util
import glob
import os
import sys

from peerCompletion import database_key

ROWS = [
    ("patient", "p-stuck-1", "dev-b", 5),
    ("patient", "p-stuck-1", "dev-c", 6),
    ("patient", "p-stuck-2", "dev-b", 7),
    ("invoice", "i-stuck-1", "dev-b", 5),
    ("patient", "p-not-yet", "dev-b", 4),
    ("__catch_up_not_built__", "", "dev-b", 2),
]


def main():
    data, keyring = sys.argv[1:3]
    lib = ctypes.CDLL(ctypes.util.find_library("sqlcipher") or "libsqlcipher.so.1")
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    key = database_key(keyring)
    values = ", ".join(f"('{t}', '{i}', '{p}', {n}, '2026-01-02T03:00:00Z', '2026-01-02T03:10:00Z')" for t, i, p, n in ROWS)
    sql = f"PRAGMA key = \"x'{key}'\";INSERT INTO sync_stuck_changes VALUES {values};"
    written = []
    for path in sorted(glob.glob(os.path.join(data, "**", "*.db"), recursive=True)):
        db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
            continue
        lib.sqlite3_busy_timeout(db, 10000)
        if lib.sqlite3_exec(db, sql.encode(), None, None, None) == 0:
            written.append(path)
        lib.sqlite3_close(db)
    if not written:
        sys.exit("no database keeps the stuck-change tally")
    print("\n".join(written))


if __name__ == "__main__":
    main()
