// Sample data: a fixed, realistic Spanish-language practice (60 patients,
// 10 staff, 28 services, 100 inventory items, 165 appointments around today,
// notes, templates, invoices, follow-ups and, for dental practices, charting
// rows) that a practice can write into its database to try the system, and
// remove again without touching its own data. Every sample row carries
// is_sample = 1; sample rows never pass through the write path and leave no
// change-log row, field stamp, capture or audit row.
#pragma once
#include <string>

#include "db/pool.hpp"

namespace talvenora::db {

// Each throws core::CommandError with the text for people.

// True when at least one sample patient exists (soft-deleted ones included).
bool has_sample_data(Pool& pool);

// Writes the whole set in one transaction (all or nothing) and answers the
// summary text. Refuses while any sample patient exists. Seedings and
// clearings of one process run one at a time.
std::string create_sample_dataset(Pool& pool);

// Removes the sample rows in one transaction. A sample row that a row of the
// practice still refers to (by a foreign key, or for inventory items by any
// of the material and stock links) is kept and becomes the practice's own
// (is_sample = 0), and so, in turn, are the sample rows that a kept row
// refers to; so no row of the practice is ever deleted or changed by the
// clearing. Answers "Se eliminaron los datos de muestra".
std::string clear_sample_data(Pool& pool);

}  // namespace talvenora::db
