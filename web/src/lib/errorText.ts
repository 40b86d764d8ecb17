// The words of a failure as the interface shows them: an Error's message, or
// the thrown value itself (the bridge rejects with the core's refusal text).
export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** An Error's message; anything else thrown is shown as `fallback`, for the
 *  places whose own words say more than the thrown value would. */
export const errorTextOr = (error: unknown, fallback: string): string => (error instanceof Error ? error.message : fallback);
