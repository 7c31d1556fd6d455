// When a lost link is got back, how, and when the page gives up. The server keeps a collaborator's
// place for a grace period after its connection drops: within it the page resumes that place (same
// client id, no new admission) and asks the host for a fresh media link; past it, or with a server
// that keeps no places, it joins again with the same code and password. A decision by the host
// (refusal, removal, end of session) or by the server about the session itself is final.

export const MAX_TRIES = 5; // without a grace period: today's bounded number of joins
export const MAX_GRACE_TRIES = 24; // with one: a cap however long the server keeps the place
const FIRST_DELAY_MS = 500;
const LONGEST_DELAY_MS = 8000;
const LAST_TRY_MARGIN_MS = 500; // no try this close to the end of the grace period: the place may be gone

const backoff = (attempt) => Math.min(FIRST_DELAY_MS * 2 ** (attempt - 1), LONGEST_DELAY_MS);
const isAttempt = (attempt, most) => Number.isInteger(attempt) && attempt >= 1 && attempt <= most;
const hasGrace = (graceSecs) => Number.isFinite(graceSecs) && graceSecs > 0;

// The wait before try number `attempt` (1-based), or null once the tries are used up.
export function retryDelay(attempt) {
  return isAttempt(attempt, MAX_TRIES) ? backoff(attempt) : null;
}

// The wait before try `attempt` after a loss at `lostAt` (ms), or null when no try remains. With a grace
// period the tries span it, the one that would fall beyond it moved in; without one, as retryDelay.
export function nextTryDelay({ attempt, lostAt, now, graceSecs }) {
  if (!hasGrace(graceSecs)) return retryDelay(attempt);
  if (!isAttempt(attempt, MAX_GRACE_TRIES) || !Number.isFinite(lostAt) || !Number.isFinite(now)) return null;
  const left = lostAt + graceSecs * 1000 - now - LAST_TRY_MARGIN_MS;
  if (left <= 0) return null;
  return Math.min(backoff(attempt), left);
}

// Whole seconds of the grace period left after a loss at `lostAt`, or null without a grace period.
export function secondsLeft({ lostAt, now, graceSecs }) {
  if (!hasGrace(graceSecs) || !Number.isFinite(lostAt) || !Number.isFinite(now)) return null;
  return Math.max(0, Math.ceil((lostAt + graceSecs * 1000 - now) / 1000));
}

// Causes that end a session view without anyone deciding it: these are got back.
const TRANSIENT = new Set(['peer_failed', 'channel_closed', 'socket_lost']);

// Join errors met while joining again that may pass: a slot not yet freed, a server hiccup, a password
// check the server was too busy to make.
const PASSING_JOIN_ERRORS = new Set(['session_full', 'internal_error', 'rate_limited']);

export const shouldRejoin = (cause) => TRANSIENT.has(cause);

// A join answered with this error during a reconnect: try again (true) or stop and say why (false).
export const rejoinAfterError = (code) => PASSING_JOIN_ERRORS.has(code);

// Answers to resume_session that end the session for this page: it is gone, expired or its server is.
const SESSION_OVER = new Set(['session_not_found', 'session_expired', 'server_shutdown']);
const PASSING_RESUME_ERRORS = new Set(['internal_error', 'rate_limited']);

// What a resume answered with `code` leads to: 'retry' the resume later, the session is 'over', or
// 'join' afresh (the place is not kept: a refused, removed or spent token, or a server that keeps none).
export function afterResumeError(code) {
  if (SESSION_OVER.has(code)) return 'over';
  if (PASSING_RESUME_ERRORS.has(code)) return 'retry';
  return 'join';
}
