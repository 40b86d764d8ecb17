// The rejection text of a file transfer stopped by the person (kept apart
// from the bridge so that code which only recognises it needs no bridge).

export const CANCELLED_TEXT = 'CANCELLED: The transfer was stopped.';
