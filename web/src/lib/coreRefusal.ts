// A command the core answered with an error, as the bridge rejects it.

/** A command the core refused or failed: `message` is the core's text,
 *  `code` its stable code ('' when the answer carried none) and `params` the
 *  parts of the text the interface's words take. */
export class CoreRefusal extends Error {
  readonly code: string;
  readonly params: readonly string[];
  constructor(text: string, code = '', params: readonly string[] = []) {
    super(text);
    this.name = 'CoreRefusal';
    this.code = code;
    this.params = params;
  }
  override toString(): string {
    return this.message;
  }
}
