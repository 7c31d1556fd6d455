// Every state, server error and notice the page can meet, as one plain sentence a musician can act on.
// A code is never shown alone: unknown codes fall back to the server's own text, or to a general sentence.

export const LEVELS = Object.freeze({
  observe: { name: 'View Only', detail: 'you can watch and listen.' },
  mix_control: { name: 'Mix Control', detail: 'you can move faders and the transport.' },
  interact: { name: 'Full Control', detail: 'you can play the session with mouse and keyboard.' },
});

// The level's display name; a level this page does not know is shown as the host wrote it.
export function levelName(level) {
  if (typeof level !== 'string' || level === '') return 'No access yet';
  return Object.hasOwn(LEVELS, level) ? LEVELS[level].name : level;
}

export function admittedSentence(level) {
  const known = Object.hasOwn(LEVELS, level) ? LEVELS[level] : null;
  return known ? `You're in with ${known.name}: ${known.detail}` : `You're in with access "${levelName(level)}".`;
}

export const levelChangedSentence = (level) => `The host changed your access to ${levelName(level)}.`;

export const DRIVER_SENTENCE = 'You are the driver.';
export const NOT_DRIVER_SENTENCE = 'You are no longer the driver.';

// Server error codes, as answered to a join or sent during a session.
export const ERROR_SENTENCES = Object.freeze({
  session_not_found: 'No session has that code, or it has ended. Check the code with the host.',
  session_expired: 'This session has expired. Ask the host to start a new one.',
  session_full: 'This session is full. Ask the host to make room, then try again.',
  password_required: 'This session needs a password. Enter the one the host gave you.',
  invalid_password: 'That password is not right. Check it with the host and try again.',
  rate_limited: 'Too many attempts from your network. Wait a minute, then try again.',
  server_shutdown: 'The server is shutting down. Try again in a few minutes.',
  version_mismatch: 'This page does not match the server. Reload the page and try again.',
  invalid_input: 'This page is already in a session. Reload the page and try again.',
  invalid_message: 'The server could not read what this page sent. Reload the page and try again.',
  unauthorized: 'The server did not allow that. Reload the page and try again.',
  internal_error: 'The server ran into a problem. Try again in a moment.',
});

export function errorSentence(code, message) {
  if (typeof code === 'string' && Object.hasOwn(ERROR_SENTENCES, code)) return ERROR_SENTENCES[code];
  const said = typeof message === 'string' ? message.trim() : '';
  return said ? `The server said: ${said}` : 'The server reported a problem it did not explain. Try again.';
}

// The reasons the server and the host write into "kicked".
const HOST_ENDED = 'Host ended the session';
const SESSION_EXPIRED = 'Session expired';
const DENIED = 'Connection denied by host';

// What a "kicked" means for the page: which final state, and the sentence for it.
export function kickedOutcome(reason) {
  const text = typeof reason === 'string' ? reason.trim() : '';
  if (text === HOST_ENDED) return { state: 'ended', sentence: 'The host ended the session.' };
  if (text === SESSION_EXPIRED) return { state: 'expired', sentence: 'The session has expired.' };
  if (text === DENIED) return { state: 'refused', sentence: REFUSED_SENTENCE };
  return {
    state: 'removed',
    sentence: text ? `The host removed you from the session: ${text}.` : 'The host removed you from the session.',
  };
}

export const REFUSED_SENTENCE = 'The host did not let you in.';

// The media link failed before it ever carried anything: the two networks did not let it through.
export const LINK_NOT_MADE_SENTENCE = 'The link to the host could not be made.';

export const NO_OFFER_RETRY_SENTENCE = 'The host let you in, but its side of the connection did not start.';

// While the page gets a lost link back: how long the server still keeps its place, or, with a server
// that keeps none, what the page is at.
export function reconnectingSentence(secondsLeft, { offline = false } = {}) {
  const left = Number.isInteger(secondsLeft) && secondsLeft >= 0 ? `${secondsLeft} s left` : null;
  if (offline) return `Reconnecting… waiting for your network${left ? ` (${left})` : ''}`;
  return left ? `Reconnecting… ${left}` : 'Reconnecting…';
}

export function reconnectingStepSentence(step, { attempt, tries } = {}) {
  const detail = {
    retry: `try ${attempt} of ${tries}`,
    asking: 'asking the host to connect again',
    waiting: 'waiting for the host to let you in again',
    negotiating: 'let in again, connecting to the host',
  }[step];
  return detail ? `Reconnecting… (${detail})` : 'Reconnecting…';
}

// How long the page tried before it gave up: a number of joins, or seconds of a kept place.
export const triedSentence = ({ tries, seconds }) =>
  (Number.isInteger(seconds) && seconds > 0 ? `Tried for ${seconds} s` : `Tried ${tries} times`);

// The page's own states.
export const STATE_SENTENCES = Object.freeze({
  idle: 'Enter the session code the host gave you.',
  connecting: 'Connecting…',
  waiting: 'Waiting for the host to let you in…',
  negotiating: 'Let in. Connecting to the host…',
  reconnecting: 'Reconnecting…',
  lost: 'The connection to the host was lost.',
  no_link: "The link to the host could not be made: your network and the host's did not let it through. Ask " +
    'the host to check their connection, then join again.',
  unreachable: 'Could not reach the server. Check your connection and try again.',
  left: 'You left the session.',
  no_offer: 'The host let you in twice, but its side of the connection did not start either time. Ask the host ' +
    'to check their connection, then join again.',
  bad_code: 'That is not a session code. It looks like 0f3e9a1c-1111-4222-8333-444455556666.',
  unsupported: 'This browser cannot receive a session: it has no WebRTC. Open this page in a current Chrome, Edge, ' +
    'Firefox or Safari.',
});
