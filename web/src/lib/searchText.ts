// Text as the patient search compares it, the same on both sides of the bridge.

/** Without case and without accents: "GONZÁLEZ", "González" and "gonzalez" alike. */
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/\p{Mn}/gu, '').toLowerCase();
}

/** The words of a query, folded; none for a blank one. */
export function searchWords(query: string): string[] {
  return foldForSearch(query)
    // Control characters separate words as blanks do.
    // eslint-disable-next-line no-control-regex
    .split(/[\s\u0000-\u001f]+/)
    .filter((w) => w !== '');
}
