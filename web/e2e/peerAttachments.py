#!/usr/bin/env python3
"""Attaches a treatment-plan template, a prescription template and a service
to a visit a second time in a running core's database, as another computer
that attached the same ones before the two synced would have left it. The
service goes on as two lines recorded before services had keyed line ids, the
only service lines that the visit lists side by side.

Usage: peerAttachments.py <data folder> <keyring folder> <appointment id> <treatment template id> <prescription template id> <service id> <fee>
Prints the database file it wrote to."""

import sys
import uuid

from peerCompletion import quote, write_in_database


def main():
    data, keyring, appointment, plan, prescription, service, fee = sys.argv[1:8]
    now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"
    visit = f"FROM appointments WHERE id = {quote(appointment)};"

    def line():
        return (
            "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at) "
            f"SELECT {quote(str(uuid.uuid4()))}, id, {quote(service)}, {float(fee)}, 90, {now} {visit}"
        )

    path = write_in_database(
        data,
        keyring,
        [
            "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, is_final_session, created_at, updated_at) "
            f"SELECT {quote(str(uuid.uuid4()))}, id, {quote(plan)}, 1, 0, {now}, {now} {visit}",
            "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, issued_at, created_at, updated_at) "
            f"SELECT {quote(str(uuid.uuid4()))}, id, {quote(prescription)}, {now}, {now}, {now} {visit}",
            line(),
            line(),
        ],
    )
    if path:
        print(path)
        return 0
    print("no database holds the appointment", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
