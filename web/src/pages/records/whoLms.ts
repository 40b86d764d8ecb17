// WHO Child Growth Standards (2006), expanded daily LMS tables for
// weight-for-age, length/height-for-age and head circumference-for-age.
//
// This file is written by scripts/who-lms-import.mjs from the WHO's published
// expanded tables (day 0 to day 1826, 1,827 rows each). Until those files are
// imported, each table holds only its published day-0 row, so percentiles are
// given on the day of birth only; no value here is estimated.

import type { LmsTables } from './lms';

export const WHO_LMS: LmsTables = {
  weight: {
    male: { firstAgeDays: 0, triples: [0.3487, 3.3464, 0.14602] },
    female: { firstAgeDays: 0, triples: [0.3809, 3.2322, 0.14171] },
  },
  height: {
    male: { firstAgeDays: 0, triples: [1, 49.8842, 0.03795] },
    female: { firstAgeDays: 0, triples: [1, 49.1477, 0.0379] },
  },
  headCircumference: {
    male: { firstAgeDays: 0, triples: [1, 34.4618, 0.03686] },
    female: { firstAgeDays: 0, triples: [1, 33.8787, 0.03496] },
  },
};

export default WHO_LMS;
