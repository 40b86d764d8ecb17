#!/usr/bin/env python3
"""Records a second completion of a visit in a stopped-or-running core's
database, as another computer that completed the same visit would have sent
it: a later completion id and its journal line for one material.

Usage: peerCompletion.py <data folder> <keyring folder> <appointment id> <item id> <quantity> <unit cost>
Prints the database file it wrote to."""

import base64
import ctypes
import ctypes.util
import glob
import hashlib
import os
import sys

SERVICE = "com.quill-fen.talvenora"
ACCOUNT = "db-encryption-key"


def database_key(keyring):
    name = hashlib.sha256(f"{len(SERVICE)}:{SERVICE}{ACCOUNT}".encode()).hexdigest()
    with open(os.path.join(keyring, f"{name}.entry"), "rb") as f:
        value = base64.b64decode(f.read().strip())
    # The store keeps the key as standard base64 text of its 32 bytes.
    if len(value) != 32:
        value = base64.b64decode(value)
    assert len(value) == 32, "the database key is not 32 bytes"
    return value.hex()


def write_in_database(data, keyring, statements):
    """Runs the statements in one transaction in each database of the data
    folder until one where the last statement wrote exactly one row; that
    database's path, or None when none holds what the statements need."""
    lib = ctypes.CDLL(ctypes.util.find_library("sqlcipher") or "libsqlcipher.so.1")
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    lib.sqlite3_changes.argtypes = [ctypes.c_void_p]
    key = database_key(keyring)
    for path in sorted(glob.glob(os.path.join(data, "**", "*.db"), recursive=True)):
        db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
            continue
        lib.sqlite3_busy_timeout(db, 10000)
        error = ctypes.c_char_p()
        sql = f"PRAGMA key = \"x'{key}'\";BEGIN IMMEDIATE;" + "".join(statements[:-1])
        # The last statement's count of written rows is read before COMMIT,
        # which leaves the count alone.
        rc = lib.sqlite3_exec(db, (sql + statements[-1]).encode(), None, None, ctypes.byref(error))
        written = lib.sqlite3_changes(db) if rc == 0 else 0
        if rc == 0 and written == 1:
            rc = lib.sqlite3_exec(db, b"COMMIT;", None, None, ctypes.byref(error))
        else:
            lib.sqlite3_exec(db, b"ROLLBACK;", None, None, None)
        lib.sqlite3_close(db)
        if rc == 0 and written == 1:
            return path
    return None


def read_in_database(data, keyring, read):
    """Opens each practice database of the data folder ("org-*.db") beside
    the running core with the computer's database key and calls read(rows)
    on it, where rows(sql) gives the rows of one query as lists of column
    values (int, float, str for text, bytes for blobs, None), or None when
    the query does not prepare. Returns the first answer of read that is not
    None, or None when no database gives one."""
    lib = ctypes.CDLL(ctypes.util.find_library("sqlcipher") or "libsqlcipher.so.1")
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.sqlite3_step.argtypes = [ctypes.c_void_p]
    lib.sqlite3_column_count.argtypes = [ctypes.c_void_p]
    lib.sqlite3_column_type.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_int64.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_int64.restype = ctypes.c_int64
    lib.sqlite3_column_double.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_double.restype = ctypes.c_double
    lib.sqlite3_column_blob.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_column_blob.restype = ctypes.c_void_p
    lib.sqlite3_column_bytes.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
    key = database_key(keyring)

    def value(st, i):
        kind = lib.sqlite3_column_type(st, i)
        if kind == 1:  # integer
            return lib.sqlite3_column_int64(st, i)
        if kind == 2:  # real
            return lib.sqlite3_column_double(st, i)
        if kind == 5:  # null
            return None
        raw = ctypes.string_at(lib.sqlite3_column_blob(st, i), lib.sqlite3_column_bytes(st, i))
        return raw.decode() if kind == 3 else raw

    for path in sorted(glob.glob(os.path.join(data, "**", "org-*.db"), recursive=True)):
        db = ctypes.c_void_p()
        if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
            continue
        lib.sqlite3_busy_timeout(db, 10000)

        def rows(sql):
            st = ctypes.c_void_p()
            if lib.sqlite3_prepare_v2(db, sql.encode(), -1, ctypes.byref(st), None) != 0:
                return None
            out = []
            while lib.sqlite3_step(st) == 100:  # a row
                out.append([value(st, i) for i in range(lib.sqlite3_column_count(st))])
            lib.sqlite3_finalize(st)
            return out

        found = None
        if lib.sqlite3_exec(db, f"PRAGMA key = \"x'{key}'\";".encode(), None, None, None) == 0:
            found = read(rows)
        lib.sqlite3_close(db)
        if found is not None:
            return found
    return None


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def main():
    data, keyring, appointment, item, quantity, cost = sys.argv[1:7]
    # The later completion sorts after any id this computer made ("vc-2...").
    completion = "vc-9999-12-31T00:00:00.000000000Z-00000000-0000-4000-8000-000000000001"
    line = "vcl-9999-12-31T00:00:00.000000000Z-00000000-0000-4000-8000-000000000002"
    path = write_in_database(
        data,
        keyring,
        [
            f"INSERT INTO visit_completions (id, appointment_id) SELECT {quote(completion)}, id FROM appointments WHERE id = {quote(appointment)};",
            f"INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, quantity_used, unit_cost) "
            f"SELECT {quote(line)}, {quote(completion)}, id, '00000000-0000-4000-8000-000000000003', {quote(item)}, {float(quantity)}, {float(cost)} "
            f"FROM appointments WHERE id = {quote(appointment)};",
        ],
    )
    if path:
        print(path)
        return 0
    print("no database holds the appointment", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
