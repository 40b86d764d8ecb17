#!/usr/bin/env python3
"""A local sign-in of the practice's database, as an older installation kept
them: `seed` writes one into the practice's database of a running core;
`hash` prints the password hash the practice's database holds for it (nothing
when the row is not there).

Usage: localUser.py seed <data folder> <keyring folder> <user id> <username>
       localUser.py hash <data folder> <keyring folder> <user id>"""

import glob
import os
import sys

from peerCompletion import quote, read_in_database, write_in_database

# A hash no password gives: only a reset makes the row usable.
UNUSABLE_HASH = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"


def practice_databases(data):
    return sorted(glob.glob(os.path.join(data, "**", "org-*.db"), recursive=True))


def read_hash(data, keyring, user):
    def read(rows):
        got = rows(f"SELECT password_hash FROM users WHERE id = {quote(user)}")
        return got[0][0] if got else None

    return read_in_database(data, keyring, read)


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
