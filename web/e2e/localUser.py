#!/usr/bin/env python3
"""A local sign-in of the practice's database, as an older installation kept
them: `seed` writes one into the practice's database of a running core;
`hash` prints the password hash the practice's database holds for it (nothing
when the row is not there).

Usage: localUser.py seed <data folder> <keyring folder> <user id> <username>
       localUser.py hash <data folder> <keyring folder> <user id>"""

import ctypes
import ctypes.util
import glob
import os
import sys

from peerCompletion import database_key, quote, write_in_database

# A hash no password gives: only a reset makes the row usable.
UNUSABLE_HASH = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"


def practice_databases(data):
    return sorted(glob.glob(os.path.join(data, "**", "org-*.db"), recursive=True))


def read_hash(data, keyring, user):
    lib = ctypes.CDLL(ctypes.util.find_library("sqlcipher") or "libsqlcipher.so.1")
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.sqlite3_step.argtypes = [ctypes.c_void_p]
    lib.sqlite3_column_text.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_text.restype = ctypes.c_char_p
    lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
    key = database_key(keyring)
    for path in practice_databases(data):
        db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
            continue
        lib.sqlite3_busy_timeout(db, 10000)
        found = None
        if lib.sqlite3_exec(db, f"PRAGMA key = \"x'{key}'\";".encode(), None, None, None) == 0:
            st = ctypes.c_void_p()
            sql = f"SELECT password_hash FROM users WHERE id = {quote(user)}".encode()
            if lib.sqlite3_prepare_v2(db, sql, -1, ctypes.byref(st), None) == 0:
                if lib.sqlite3_step(st) == 100:  # a row
                    found = lib.sqlite3_column_text(st, 0).decode()
                lib.sqlite3_finalize(st)
        lib.sqlite3_close(db)
        if found is not None:
            return found
    return None


def main():
    command, data, keyring, user = sys.argv[1:5]
    if command == "seed":
        name = sys.argv[5]
        statement = (
            "INSERT INTO users (id, username, email, password_hash, role) VALUES "
            f"({quote(user)}, {quote(name)}, {quote(name + '@practice.test')}, {quote(UNUSABLE_HASH)}, 'user');"
        )
        written = None
        for path in practice_databases(data):
            written = write_in_database(os.path.dirname(path), keyring, [statement])
            if written:
                break
        if not written:
            sys.exit("no practice database took the sign-in")
        print(written)
    elif command == "hash":
        print(read_hash(data, keyring, user) or "")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
