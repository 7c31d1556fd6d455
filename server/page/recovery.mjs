// When a lost link is joined again, and when the page gives up. A link that drops while the session
// still exists comes back with the same code and password; a decision by the host (refusal, removal,
// end of session) or by the server about the session itself is final.

export const MAX_TRIES = 5;
const FIRST_DELAY_MS = 500;
const LONGEST_DELAY_MS = 8000;

// The wait before try number `attempt` (1-based), or null once the tries are used up.
export function retryDelay(attempt) {
  if (!Number.isInteger(attempt) || attempt < 1 || attempt > MAX_TRIES) return null;
  return Math.min(FIRST_DELAY_MS * 2 ** (attempt - 1), LONGEST_DELAY_MS);
}

// Causes that end a session view without anyone deciding it: these are joined again.
const TRANSIENT = new Set(['peer_failed', 'channel_closed', 'socket_lost']);

// Join errors met while joining again that may pass: a slot not yet freed, a server hiccup, a password
// check the server was too busy to make.
const PASSING_JOIN_ERRORS = new Set(['session_full', 'internal_error', 'rate_limited']);

export const shouldRejoin = (cause) => TRANSIENT.has(cause);

// A join answered with this error during a reconnect: try again (true) or stop and say why (false).
export const rejoinAfterError = (code) => PASSING_JOIN_ERRORS.has(code);
