// The words of a failure as the interface shows them: an Error's message, or
// the thrown value itself (the bridge rejects with the core's refusal text).
export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));
