// Types of the reference-table generator, for the tests that drive it.
type Measurement = 'weight' | 'height' | 'headCircumference';
type Sex = 'male' | 'female';
type Rows = [string, string, string][];
export declare const LAST_DAY: number;
export declare const ROWS: number;
export declare const FILES: [Measurement, string][];
export declare const SEXES: [Sex, string][];
export declare const DAY_ZERO: Record<Measurement, Record<Sex, [number, number, number]>>;
export declare function parseTable(text: string, name?: string): Record<Sex, Rows>;
export declare function encodeColumn(texts: string[]): string;
export declare function decodeColumn(text: string): number[];
export declare function renderModule(tables: Record<Measurement, Record<Sex, Rows>>): string;
export declare function generate(dir: string, read?: (path: string) => string): string;
