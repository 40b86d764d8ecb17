// The words of a failure as the interface shows them: an Error's message (a
// failed command's CommandError carries its sentence there), or the thrown
// value itself.
export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** An Error's message; anything else thrown is shown as `fallback`, for the
 *  places whose own words say more than the thrown value would. */
export const errorTextOr = (error: unknown, fallback: string): string => (error instanceof Error ? error.message : fallback);
