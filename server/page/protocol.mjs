// The signaling messages and relay payloads as the collaborators' side writes and reads them.
// Messages put "type" first; relay payloads are written with their keys in ascending order; ICE
// candidates travel with snake_case keys (the browser's own candidate-init uses camelCase).

export const PROTOCOL_VERSION = 1;

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// The session code as typed, trimmed and lower-cased, or null when it is no UUID.
export function normalizeSessionCode(text) {
  const code = String(text ?? '').trim();
  return UUID.test(code) ? code.toLowerCase() : null;
}

export const registerMessage = () =>
  ({ type: 'register', client_type: 'remote', session_id: null, config: null, protocol_version: PROTOCOL_VERSION });

export const joinMessage = (sessionId, password) =>
  ({ type: 'join_session', session_id: sessionId, password: password ? String(password) : null });

export const leaveMessage = () => ({ type: 'leave_session' });

// The first message of a connection that takes back a place the server kept.
export const resumeMessage = (token) => ({ type: 'resume_session', resume_token: String(token) });

export const relayMessage = (to, payload) => ({ type: 'relay', to, payload });

// Beyond the stream every collaborator gets: changed regions instead of whole frames, holding the
// video while the frames this page completes are not yet acknowledged, and sound in 16-bit samples
// (half of float32's bytes; the player's output is no finer). Hosts that do not know a key ignore it.
export const ACCEPTS = ['regions', 'acks', 'pcm16'];
export const answerPayload = (sdp) => ({ accepts: ACCEPTS, sdp, type: 'Answer' });
export const ackMessage = (sequence) => JSON.stringify({ sequence, type: 'Ack' });

// From RTCIceCandidate.toJSON() (or any candidate-init) to the relay form.
export function candidatePayload(init) {
  const mid = typeof init?.sdpMid === 'string' ? init.sdpMid : null;
  const index = Number.isInteger(init?.sdpMLineIndex) && init.sdpMLineIndex >= 0 ? init.sdpMLineIndex : null;
  return { candidate: String(init?.candidate ?? ''), sdp_mid: mid, sdp_mline_index: index, type: 'IceCandidate' };
}

// The host's candidate payload as a candidate-init for addIceCandidate, or null without candidate text.
// A mid that is not text and an index that is not an integer in 0..65535 are left out.
export function candidateInit(payload) {
  if (typeof payload?.candidate !== 'string') return null;
  const init = { candidate: payload.candidate, sdpMid: null, sdpMLineIndex: null };
  if (typeof payload.sdp_mid === 'string') init.sdpMid = payload.sdp_mid;
  const index = payload.sdp_mline_index;
  if (Number.isInteger(index) && index >= 0 && index <= 65535) init.sdpMLineIndex = index;
  return init;
}

export const inputPayload = (event) => ({ event, type: 'input' });

// To the host: this page's media link died; an admitted page gets a fresh offer at its level.
export const offerRequestPayload = () => ({ type: 'OfferRequest' });

// What a payload from the host says, dispatched on its exact "type".
export function readHostPayload(payload) {
  const unknown = { kind: 'unknown', type: typeof payload?.type === 'string' ? payload.type : null };
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return unknown;
  switch (payload.type) {
    case 'Offer':
      return typeof payload.sdp === 'string' ? { kind: 'offer', sdp: payload.sdp } : unknown;
    case 'IceCandidate':
      return { kind: 'ice_candidate', init: candidateInit(payload) };
    case 'PermissionGranted':
    case 'PermissionChanged':
      return typeof payload.permission === 'string'
        ? { kind: payload.type === 'PermissionGranted' ? 'permission_granted' : 'permission_changed',
            permission: payload.permission }
        : unknown;
    case 'PermissionDenied':
      return { kind: 'permission_denied' };
    case 'DriverStatus':
      return typeof payload.is_driver === 'boolean' ? { kind: 'driver_status', isDriver: payload.is_driver } : unknown;
    default:
      return unknown;
  }
}

// A server message as an object with a string "type", or null for anything else.
export function readServerMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return null;
  return message;
}

// The relay the server hands out with "session_status" (its "ice_servers"), as RTCIceServer entries.
// Entries that are not a list of URL texts with a text user name and credential are left out.
export function relayIceServers(message) {
  const list = Array.isArray(message?.ice_servers) ? message.ice_servers : [];
  return list.filter((entry) => Array.isArray(entry?.urls) && entry.urls.length > 0
      && entry.urls.every((url) => typeof url === 'string')
      && typeof entry.username === 'string' && typeof entry.credential === 'string')
    .map(({ urls, username, credential }) => ({ urls: [...urls], username, credential }));
}

// What lets this page take back its place, from the join's "session_status" or from "resumed": the
// client id, the resume token and the grace period in seconds, each null when absent or not well formed.
export function readResumeFields(message) {
  const id = message?.client_id;
  const token = message?.resume_token;
  const grace = message?.resume_grace_secs;
  return {
    clientId: typeof id === 'string' && UUID.test(id) ? id.toLowerCase() : null,
    resumeToken: typeof token === 'string' && token !== '' ? token : null,
    graceSecs: Number.isInteger(grace) && grace >= 0 && grace <= 0xffffffff ? grace : null,
  };
}
