// Types of the reference-table importer, for the tests that drive it.
type Measurement = 'weight' | 'height' | 'headCircumference';
type Sex = 'male' | 'female';
export declare const LAST_DAY: number;
export declare const ROWS: number;
export declare const DAY_ZERO: Record<Measurement, Record<Sex, [number, number, number]>>;
export declare const OPTIONS: Record<string, [Measurement, Sex]>;
export declare function parseTable(text: string, name?: string): [number, number, number][];
export declare function checkDayZero(rows: [number, number, number][], measurement: Measurement, sex: Sex, name?: string): void;
export declare function renderModule(tables: Record<Measurement, Record<Sex, [number, number, number][]>>): string;
export declare function importTables(argv: string[], read?: (path: string) => string): { text: string; out: string | null };
