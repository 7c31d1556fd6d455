// The collaborator page: joins a session through the signaling server it was served from, answers
// the host's offer, shows the shared window, plays its sound and, when the host allows, sends input.

import { parsePacket, initialReassembly, pushChunk } from './media.mjs';
import {
  normalizeSessionCode, registerMessage, joinMessage, leaveMessage, relayMessage, answerPayload,
  candidatePayload, inputPayload, readHostPayload, readServerMessage,
} from './protocol.mjs';
import { keyCodeFor, modifiersOf } from './keymap.mjs';
import { canControl, toWindowPoint, buttonName, wheelLines } from './pointer.mjs';
import { AudioPlayer } from './audio.mjs';

const $ = (id) => document.getElementById(id);
const ui = {
  stateLine: $('state-line'), form: $('join-form'), code: $('session-code'), password: $('session-password'),
  joinButton: $('join-button'), joinError: $('join-error'), session: $('session'), level: $('level'),
  driver: $('driver'), windowChoice: $('window-choice'), windowSelect: $('window-select'),
  audioButton: $('audio-button'), leaveButton: $('leave-button'), canvas: $('screen'), stats: $('stats'),
};
const canvasContext = ui.canvas.getContext('2d');

const LEVEL_TEXT = {
  observe: 'View only',
  mix_control: 'Mix control',
  interact: 'Full control',
};
const STATE_TEXT = {
  idle: 'Not connected',
  connecting: 'Connecting…',
  joining: 'Joining the session…',
  waiting: 'Waiting for the host to let you in…',
  negotiating: 'Connecting to the host…',
  streaming: 'Connected',
  denied: 'The host declined your request',
  kicked: 'You were removed from the session',
  closed: 'Disconnected',
  left: 'You left the session',
};
const JOIN_ERROR_TEXT = {
  session_not_found: 'No session with that code.',
  password_required: 'This session needs a password.',
  invalid_password: 'Wrong password.',
  session_full: 'The session is full.',
  session_expired: 'The session has ended.',
  rate_limited: 'Too many attempts; wait a little and try again.',
};

// What headless tests read; updated in place.
const hook = {
  state: 'idle',
  clientId: null,
  hostId: null,
  permission: null,
  isDriver: false,
  channelOpen: false,
  framesComplete: 0,
  framesDropped: 0,
  framesShown: 0,
  decodeErrors: 0,
  malformed: 0,
  audioBlocks: 0,
  audioPlayed: 0,
  audioUnplayable: 0,
  lastFirstSample: null,
  lastFrameWidth: 0,
  lastFrameHeight: 0,
  lastFrameBytes: 0,
  windowId: null,
  windowIds: [],
  inputsSent: 0,
  candidatesSent: 0,
  candidatesAdded: 0,
  unknownRelays: 0,
  notices: [],
  error: null,
  enableAudio: () => audio.enable(),
  // The shown image's pixel at a frame position, as [r, g, b, a].
  pixelAt: (x, y) => Array.from(canvasContext.getImageData(x, y, 1, 1).data),
};
window.velarinCollaborator = hook;

const audio = new AudioPlayer();
let socket = null;
let peer = null;
let channel = null;
let pendingCandidates = [];
let relayChain = Promise.resolve();
let reassembly = initialReassembly();
let iceServers = [];
let shownSize = null; // { width, height } of the frame on the canvas
let decoding = false;
let nextFrame = null;
let wheelRemainder = 0;
let pendingMove = null;
let joinedOnce = false; // this join reached the session (keeps the last picture up after it ends)

function setState(state) {
  hook.state = state;
  ui.stateLine.textContent = STATE_TEXT[state] ?? state;
  if (['waiting', 'negotiating', 'streaming'].includes(state)) joinedOnce = true;
  const ended = ['denied', 'kicked', 'closed'].includes(state);
  ui.session.hidden = !(['waiting', 'negotiating', 'streaming'].includes(state) || (ended && joinedOnce));
  ui.form.hidden = !(ended || ['idle', 'connecting', 'joining', 'left'].includes(state));
  ui.joinButton.disabled = ['connecting', 'joining'].includes(state);
  refreshControls();
}

function refreshControls() {
  ui.level.textContent = hook.permission ? (LEVEL_TEXT[hook.permission] ?? hook.permission) : 'waiting for the host';
  ui.driver.hidden = !hook.isDriver;
  ui.canvas.classList.toggle('controls', controlling());
  ui.audioButton.textContent = audio.running ? 'Turn sound off' : 'Turn sound on';
}

function controlling() {
  return canControl(hook.permission) && hook.channelOpen && shownSize !== null;
}

function send(message) {
  if (socket?.readyState !== WebSocket.OPEN) return false;
  socket.send(JSON.stringify(message));
  return true;
}

function sendToHost(payload) {
  return hook.hostId !== null && send(relayMessage(hook.hostId, payload));
}

function notice(text) {
  hook.notices.push(text);
}

async function loadIceServers() {
  // An optional ice-servers.json beside the page lists STUN/TURN servers; without it, none.
  try {
    const response = await fetch('ice-servers.json', { cache: 'no-store' });
    if (!response.ok) return [];
    const config = await response.json();
    return Array.isArray(config?.iceServers) ? config.iceServers : [];
  } catch {
    return [];
  }
}

function socketUrl() {
  const url = new URL('/ws', location.href);
  url.protocol = location.protocol === 'http:' ? 'ws:' : 'wss:';
  return url.href;
}

async function join(codeText, password) {
  const code = normalizeSessionCode(codeText);
  if (!code) {
    showJoinError('That is not a session code.');
    return;
  }
  showJoinError(null);
  teardown();
  joinedOnce = false;
  Object.assign(hook, { clientId: null, hostId: null, permission: null, isDriver: false, error: null });
  setState('connecting');
  iceServers = await loadIceServers();
  socket = new WebSocket(socketUrl());
  const mine = socket;
  socket.onopen = () => {
    setState('joining');
    send(registerMessage());
  };
  socket.onmessage = (event) => {
    if (socket !== mine) return;
    if (typeof event.data !== 'string') return;
    const message = readServerMessage(event.data);
    if (!message) {
      notice('unreadable server message');
      return;
    }
    onServerMessage(message, code, password);
  };
  socket.onclose = () => {
    if (socket !== mine) return;
    socket = null;
    teardownPeer();
    if (!['denied', 'kicked', 'left'].includes(hook.state)) {
      if (hook.state === 'connecting' || hook.state === 'joining') showJoinError(hook.error ?? 'Could not reach the server.');
      setState('closed');
    }
  };
}

function showJoinError(text) {
  ui.joinError.hidden = !text;
  ui.joinError.textContent = text ?? '';
}

function onServerMessage(message, code, password) {
  switch (message.type) {
    case 'registered':
      hook.clientId = message.client_id ?? null;
      send(joinMessage(code, password));
      break;
    case 'session_status':
      if (hook.state === 'joining') setState('waiting');
      break;
    case 'error': {
      const text = `${message.code} - ${message.message}`;
      notice(`error ${text}`);
      if (hook.state === 'joining') {
        hook.error = JOIN_ERROR_TEXT[message.code] ?? String(message.message ?? message.code);
        showJoinError(hook.error);
        socket?.close();
      }
      break;
    }
    case 'kicked':
      notice(`kicked ${message.reason ?? ''}`.trim());
      hook.error = message.reason ?? null;
      if (hook.state !== 'denied') setState('kicked');
      teardownPeer();
      break;
    case 'relay':
      // One payload at a time: a candidate must not overtake the offer it belongs to.
      relayChain = relayChain
        .then(() => onRelay(message.from, message.payload))
        .catch((error) => notice(`relay failed: ${error?.message ?? error}`));
      break;
    default:
      break;
  }
}

async function onRelay(from, payload) {
  if (typeof from !== 'string') return;
  if (hook.hostId === null) hook.hostId = from;
  if (from !== hook.hostId) return; // only the host speaks to us
  const p = readHostPayload(payload);
  switch (p.kind) {
    case 'offer':
      await answerOffer(p.sdp);
      break;
    case 'ice_candidate':
      if (!p.init) break;
      if (peer?.remoteDescription) await addCandidate(p.init);
      else pendingCandidates.push(p.init);
      break;
    case 'permission_granted':
    case 'permission_changed':
      hook.permission = p.permission;
      notice(`${payload.type} ${p.permission}`);
      if (hook.state === 'waiting') setState('negotiating');
      refreshControls();
      break;
    case 'permission_denied':
      hook.permission = null;
      notice('PermissionDenied');
      setState('denied');
      break;
    case 'driver_status':
      hook.isDriver = p.isDriver;
      notice(`DriverStatus ${p.isDriver}`);
      refreshControls();
      break;
    default:
      hook.unknownRelays += 1;
  }
}

async function addCandidate(init) {
  try {
    await peer.addIceCandidate(init);
    hook.candidatesAdded += 1;
  } catch (error) {
    notice(`candidate refused: ${error?.message ?? error}`);
  }
}

function createPeer() {
  peer = new RTCPeerConnection({ iceServers });
  const mine = peer;
  peer.onicecandidate = (event) => {
    if (peer !== mine || !event.candidate || !event.candidate.candidate) return;
    if (sendToHost(candidatePayload(event.candidate.toJSON()))) hook.candidatesSent += 1;
  };
  peer.ondatachannel = (event) => {
    if (peer !== mine) return;
    channel = event.channel;
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      hook.channelOpen = true;
      setState('streaming');
    };
    channel.onclose = () => {
      hook.channelOpen = false;
      refreshControls();
    };
    channel.onmessage = (message) => onMedia(message.data);
    if (channel.readyState === 'open') channel.onopen();
  };
  peer.onconnectionstatechange = () => {
    if (peer === mine && peer.connectionState === 'failed') notice('peer connection failed');
  };
}

async function answerOffer(sdp) {
  if (!peer) createPeer();
  await peer.setRemoteDescription({ type: 'offer', sdp });
  await peer.setLocalDescription(await peer.createAnswer());
  sendToHost(answerPayload(peer.localDescription.sdp));
  if (hook.state === 'waiting') setState('negotiating');
  const early = pendingCandidates;
  pendingCandidates = [];
  for (const init of early) await addCandidate(init);
}

function onMedia(data) {
  const packet = parsePacket(data);
  if (packet.kind === 'video') {
    const step = pushChunk(reassembly, packet);
    reassembly = step.state;
    hook.framesComplete = reassembly.complete;
    hook.framesDropped = reassembly.dropped;
    if (step.frame) onFrame(step.frame);
  } else if (packet.kind === 'audio') {
    hook.audioBlocks += 1;
    hook.lastFirstSample = packet.firstSample;
    audio.play(packet);
    hook.audioPlayed = audio.played;
    hook.audioUnplayable = audio.unplayable;
  } else {
    hook.malformed += 1;
  }
  if ((hook.framesComplete + hook.audioBlocks) % 15 === 0) showStats();
}

function onFrame(frame) {
  if (!hook.windowIds.includes(frame.windowId)) {
    hook.windowIds.push(frame.windowId);
    const option = document.createElement('option');
    option.value = frame.windowId;
    option.textContent = `Window ${frame.windowId}`;
    ui.windowSelect.append(option);
    ui.windowChoice.hidden = hook.windowIds.length < 2;
    if (hook.windowId === null) hook.windowId = frame.windowId;
  }
  if (frame.windowId !== hook.windowId) return;
  hook.lastFrameWidth = frame.width;
  hook.lastFrameHeight = frame.height;
  hook.lastFrameBytes = frame.jpeg.length;
  // Decoding is asynchronous: keep only the newest frame waiting, never a backlog.
  nextFrame = frame;
  if (!decoding) drawNext();
}

async function drawNext() {
  decoding = true;
  while (nextFrame) {
    const frame = nextFrame;
    nextFrame = null;
    try {
      const bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
      if (ui.canvas.width !== bitmap.width || ui.canvas.height !== bitmap.height) {
        ui.canvas.width = bitmap.width;
        ui.canvas.height = bitmap.height;
      }
      canvasContext.drawImage(bitmap, 0, 0);
      bitmap.close();
      shownSize = { width: frame.width, height: frame.height };
      hook.framesShown += 1;
    } catch {
      hook.decodeErrors += 1;
    }
  }
  decoding = false;
  refreshControls();
}

function showStats() {
  ui.stats.textContent =
    `frames ${hook.framesComplete} (dropped ${hook.framesDropped}) · ` +
    `${hook.lastFrameWidth}×${hook.lastFrameHeight} · audio blocks ${hook.audioBlocks} · ` +
    `malformed ${hook.malformed}`;
}

function teardownPeer() {
  channel = null;
  peer?.close();
  peer = null;
  pendingCandidates = [];
  reassembly = initialReassembly();
  hook.channelOpen = false;
  shownSize = null;
  refreshControls();
}

function teardown() {
  teardownPeer();
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
}

// Input: positions in the shown frame's coordinates, sent only while the level allows control.
function windowPoint(event) {
  const rect = ui.canvas.getBoundingClientRect();
  return toWindowPoint(event.clientX - rect.left, event.clientY - rect.top, rect.width, rect.height,
    shownSize.width, shownSize.height);
}

function sendInput(event) {
  if (sendToHost(inputPayload(event))) hook.inputsSent += 1;
}

ui.canvas.addEventListener('mousemove', (event) => {
  if (!controlling()) return;
  const point = windowPoint(event);
  if (!point) return;
  // At most one move per animation frame.
  if (!pendingMove) requestAnimationFrame(() => {
    if (pendingMove && controlling()) sendInput({ type: 'mouse_move', ...pendingMove });
    pendingMove = null;
  });
  pendingMove = point;
});

for (const [domType, wireType] of [['mousedown', 'mouse_down'], ['mouseup', 'mouse_up']]) {
  ui.canvas.addEventListener(domType, (event) => {
    if (!controlling()) return;
    const button = buttonName(event.button);
    const point = windowPoint(event);
    if (!button || !point) return;
    event.preventDefault();
    if (domType === 'mousedown') ui.canvas.focus();
    sendInput({ type: wireType, x: point.x, y: point.y, button });
  });
}

ui.canvas.addEventListener('contextmenu', (event) => {
  if (controlling()) event.preventDefault();
});

ui.canvas.addEventListener('wheel', (event) => {
  if (!controlling()) return;
  event.preventDefault();
  const point = windowPoint(event);
  if (!point) return;
  const step = wheelLines(wheelRemainder, event.deltaY, event.deltaMode);
  wheelRemainder = step.remainder;
  if (step.lines !== 0) sendInput({ type: 'scroll', dx: 0, dy: step.lines, x: point.x, y: point.y });
}, { passive: false });

for (const [domType, wireType] of [['keydown', 'key_down'], ['keyup', 'key_up']]) {
  ui.canvas.addEventListener(domType, (event) => {
    if (!controlling()) return;
    const keyCode = keyCodeFor(event.code);
    if (keyCode === null) return;
    event.preventDefault();
    sendInput({ type: wireType, key_code: keyCode, modifiers: modifiersOf(event) });
  });
}

ui.form.addEventListener('submit', (event) => {
  event.preventDefault();
  join(ui.code.value, ui.password.value);
});

ui.leaveButton.addEventListener('click', () => {
  send(leaveMessage());
  setState('left');
  teardown();
  audio.close();
});

ui.audioButton.addEventListener('click', async () => {
  try {
    if (audio.running) await audio.disable();
    else await audio.enable();
  } catch (error) {
    notice(`audio: ${error?.message ?? error}`);
  }
  refreshControls();
});

ui.windowSelect.addEventListener('change', () => {
  hook.windowId = ui.windowSelect.value;
  shownSize = null;
});

// A link may carry the session code: …/#session=<code>
const fromLink = new URLSearchParams(location.hash.slice(1)).get('session');
if (fromLink) ui.code.value = fromLink;
setState('idle');
