// The collaborator page: joins a session through the signaling server it was served from, answers the
// host's offer, shows the shared windows, plays their sound and, when the host allows, sends input.
// Every state is said in one sentence, on screen and to screen readers; a link that drops while the
// session lives is got back: the server connection resumed in the place the server kept, the media
// link asked afresh from the host, or, failing those, the session joined again.

import { parsePacket, packetType, initialReassembly, pushChunk } from './media.mjs';
import { REGION_PACKET_TYPE, parseRegion, initialRegionPass, pushRegionChunk } from './regions.mjs';
import { WindowPictures } from './pictures.mjs';
import { normalizeSessionCode, inputPayload } from './protocol.mjs';
import { canControl } from './pointer.mjs';
import { AudioPlayer } from './audio.mjs';
import { SessionLink } from './link.mjs';
import { Stage } from './stage.mjs';
import { WindowChooser } from './windows.mjs';
import {
  nextTryDelay, secondsLeft, shouldRejoin, rejoinAfterError, afterResumeError, MAX_TRIES,
} from './recovery.mjs';
import { initialLinkStats, noteEvent, noteFrame, summarize, pictureAge } from './linkstats.mjs';
import { DeliveryTally, ageWhenDrawn } from './delivery.mjs';
import {
  NO_OFFER_RETRY_SENTENCE, LINK_NOT_MADE_SENTENCE,
  STATE_SENTENCES, REFUSED_SENTENCE, DRIVER_SENTENCE, levelName, admittedSentence, levelChangedSentence,
  errorSentence, kickedOutcome, NOT_DRIVER_SENTENCE, reconnectingSentence, reconnectingStepSentence, triedSentence,
} from './wording.mjs';

const $ = (id) => document.getElementById(id);
const ui = {
  live: $('live'), joinView: $('join-view'), stateLine: $('state-line'), form: $('join-form'),
  code: $('session-code'), password: $('session-password'), joinButton: $('join-button'),
  cancelButton: $('cancel-button'), joinError: $('join-error'), session: $('session'), level: $('level'),
  driver: $('driver'), windowTabs: $('window-tabs'), sessionNote: $('session-note'), fitButton: $('fit-button'),
  actualButton: $('actual-button'), fullscreenButton: $('fullscreen-button'), fullscreenHint: $('fullscreen-hint'),
  audioButton: $('audio-button'), audioHint: $('audio-hint'), muteButton: $('mute-button'), volume: $('volume'),
  leaveButton: $('leave-button'), stage: $('stage'), canvas: $('screen'), stats: $('stats'),
};

// Where each state is shown: the join card, or the session view over the whole window.
const SESSION_VIEW = new Set(['negotiating', 'streaming', 'reconnecting']);
const BUSY = new Set(['connecting', 'waiting', 'negotiating', 'reconnecting']);
const NEGOTIATION_LIMIT_MS = 20000; // admitted, but no media link after this long: try again
const OFFER_LIMIT_MS = 15000; // admitted, but the host has not offered a link after this long
const OFFER_REQUEST_LIMIT_MS = 10000; // asked the host for a fresh link, no word after this long: join again
const OFFLINE_LIMIT_MS = 60000; // offline, with a server that keeps no place: how long to wait for the network
const SAY_LEFT_EVERY_S = 10; // the count-down is shown every second, said to screen readers this often
const NOTE_MS = 6000; // how long a passing notice stays over the picture
const RECENT_INPUTS = 16; // inputs the test hook remembers

// What headless tests read; updated in place.
const hook = {
  state: 'idle',
  sentence: '',
  errorCode: null,
  clientId: null,
  permission: null,
  isDriver: false,
  channelOpen: false,
  attempt: 0,
  rejoins: 0, // media links got back after a loss
  resumes: 0, // server connections taken back in the kept place
  offerRequests: 0, // fresh links asked of the host
  get serverDown() { return serverDown; },
  framesComplete: 0,
  framesDropped: 0,
  framesRefused: 0, // updates of windows beyond the limit
  regionPasses: 0, // passes of changed regions put together
  regionPassesDropped: 0,
  acksSent: 0,
  get framesShown() { return stage.framesShown; },
  get decodeErrors() { return pictures.decodeErrors; },
  get passesRefused() { return pictures.refused; }, // made for a picture this page did not hold
  get updatesApplied() { return pictures.applied; },
  malformed: 0,
  audioBlocks: 0,
  audioPlayed: 0,
  audioUnplayable: 0,
  lastFirstSample: null,
  lastFrameWidth: 0,
  lastFrameHeight: 0,
  lastFrameBytes: 0,
  get windowId() { return windows.current; },
  get windowIds() { return [...windows.ids]; },
  inputsSent: 0,
  inputsDirect: 0, // of them, sent on the input channel rather than through the server
  inputViaServer: false, // benchmarks set it to send input through the server with the channel open
  recentInputs: [], // the last inputs sent: { type, way, at } with `at` the Date.now() of the send
  candidatesSent: 0,
  candidatesAdded: 0,
  unknownRelays: 0,
  notices: [],
  joined: false,
  offerRejoins: 0, // rejoins because no offer came after the admission, this join
  linkMade: false, // a media link has opened at least once, this join
  timing: { offerLimitMs: OFFER_LIMIT_MS, offerRequestLimitMs: OFFER_REQUEST_LIMIT_MS }, // tests shorten the waits
  enableAudio: () => audio.enable(),
  outputLevel: () => audio.outputLevel(),
  audioState: () => ({ bufferMs: audio.bufferMs, targetMs: audio.targetMs, underruns: audio.underruns,
    skips: audio.skips, correction: audio.correction, corrected: audio.corrected, volume: audio.volume,
    muted: audio.muted, running: audio.running, context: audio.context?.state ?? 'none' }),
  stageState: () => ({ mode: stage.mode, fullscreen: stage.fullscreen, keyboardLocked: stage.keyboardLocked }),
  closeChannel: () => link?.closeChannel(),
  selectedPair: () => link?.selectedPair() ?? null,
  // A stretch of delivery: bytes per second and the age of the pictures drawn (see delivery.mjs).
  deliveryMark: () => delivery.mark(performance.now()),
  deliverySince: (mark) => delivery.since(mark, performance.now()),
  // The shown image's pixel at a frame position, as [r, g, b, a].
  pixelAt: (x, y) => Array.from(ui.canvas.getContext('2d').getImageData(x, y, 1, 1).data),
};
window.velarinCollaborator = hook;

const audio = new AudioPlayer();
const stage = new Stage({
  box: ui.stage, canvas: ui.canvas, fullscreenRoot: ui.session,
  canControl: () => canControl(hook.permission) && hook.channelOpen,
  sendInput: (event) => {
    const at = Date.now();
    const way = link?.sendInput(inputPayload(event), { viaServer: hook.inputViaServer });
    if (!way) return;
    hook.inputsSent += 1;
    if (way === 'input') hook.inputsDirect += 1;
    hook.recentInputs.push({ type: event.type, way, at });
    if (hook.recentInputs.length > RECENT_INPUTS) hook.recentInputs.shift();
  },
  onChange: () => refreshSession(),
  windowId: () => windows.current,
});

const windows = new WindowChooser(ui.windowTabs, {
  onSwitch: (id) => {
    stage.clear();
    showPicture(id);
  },
});

const pictures = new WindowPictures({
  decode: (jpeg) => createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' })),
  makeCanvas: (width, height) => new OffscreenCanvas(width, height),
  onApplied: (windowId, update) => {
    if (link?.acknowledge(update.sequence)) hook.acksSent += 1;
    if (windowId !== windows.current) return;
    delivery.pictureDrawn(ageWhenDrawn(Date.now(), update.firstSentAt));
    showPicture(windowId, update);
  },
});

let link = null;
let joinRequest = null; // { code, password } of the session being joined
let iceServers = [];
let reassembly = initialReassembly();
let regionPass = initialRegionPass();
let linkStats = initialLinkStats();
const delivery = new DeliveryTally();
let retryTimer = null; // the next try, or the end of a wait for the network
let negotiationTimer = null;
let offerTimer = null; // a fresh link asked of the host, not yet granted
let tickTimer = null; // the reconnecting note's count-down
// One loss and its getting back: since when, whether the server connection is down (its place kept),
// whether the next try must join afresh, whether it waits for the browser to be online.
let lostAt = null;
let serverDown = false;
let joinAfresh = false;
let waitingOnline = false;
// The browser said it was online when the page joined. One that says offline from the start (a machine
// with only a loopback network, where the server still answers) tells nothing worth waiting for.
let joinedOnline = true;
let reconnectStep = null; // what the reconnecting note last said the page is at
let graceSecs = 0; // how long the server keeps this page's place, as its last join or resume said
let noteTimer = null;
let noteWaitsForPicture = false;
let shownSentAt = 0; // the host's time stamp of the shown picture
let roundTripMs = null;
let underrunsSeen = 0;

function say(sentence) {
  hook.sentence = sentence;
  ui.live.textContent = sentence;
}

function setState(state, sentence = STATE_SENTENCES[state] ?? state) {
  hook.state = state;
  const inSession = SESSION_VIEW.has(state);
  ui.joinView.hidden = inSession;
  ui.session.hidden = !inSession;
  ui.session.classList.toggle('stale', state !== 'streaming'); // the last picture, dimmed, until media is back
  if (!inSession && stage.fullscreen) document.exitFullscreen().catch(() => {});
  if (!BUSY.has(state) && state !== 'streaming') endLoss(); // a final word ends the tries
  const failed = !BUSY.has(state) && !['idle', 'streaming', 'left'].includes(state);
  ui.joinError.hidden = !failed;
  ui.joinError.textContent = failed ? sentence : '';
  ui.stateLine.textContent = failed ? '' : sentence;
  ui.stateLine.classList.toggle('busy', BUSY.has(state));
  ui.form.inert = BUSY.has(state);
  ui.joinButton.hidden = BUSY.has(state);
  ui.cancelButton.hidden = !BUSY.has(state) || inSession;
  ui.sessionNote.hidden = !['negotiating', 'reconnecting'].includes(state);
  if (!ui.sessionNote.hidden) ui.sessionNote.textContent = sentence;
  say(sentence);
  refreshSession();
}

// A passing notice in the session view, said once to screen readers. It stays until the picture has
// been up for a few seconds, so it is never gone before there is anything to look at.
function note(sentence) {
  say(sentence);
  ui.sessionNote.textContent = sentence;
  ui.sessionNote.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = null;
  noteWaitsForPicture = true;
  armNoteTimer();
}

function armNoteTimer() {
  if (!noteWaitsForPicture || !stage.shownSize) return;
  noteWaitsForPicture = false;
  noteTimer = setTimeout(() => {
    if (hook.state === 'streaming') ui.sessionNote.hidden = true;
  }, NOTE_MS);
}

function refreshSession() {
  armNoteTimer();
  ui.level.textContent = levelName(hook.permission);
  ui.driver.hidden = !hook.isDriver;
  ui.canvas.classList.toggle('controls', stage.controlling);
  ui.canvas.setAttribute('aria-label', stage.controlling
    ? 'Shared window: your mouse, touch and keys go to the host'
    : 'Shared window: view only');
  stage.updateKeyboardLock();
  ui.fitButton.setAttribute('aria-pressed', String(stage.mode === 'fit'));
  ui.actualButton.setAttribute('aria-pressed', String(stage.mode === 'actual'));
  ui.fullscreenButton.textContent = stage.fullscreen ? 'Exit full screen' : 'Full screen';
  ui.fullscreenHint.hidden = !(stage.fullscreen && stage.keyboardLocked);
  ui.audioButton.hidden = audio.running;
  ui.audioHint.hidden = audio.running;
  ui.muteButton.textContent = audio.muted ? 'Unmute' : 'Mute';
  ui.muteButton.setAttribute('aria-pressed', String(audio.muted));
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

function clearTimers() {
  clearTimeout(retryTimer);
  clearTimeout(negotiationTimer);
  clearTimeout(offerTimer);
  clearInterval(tickTimer);
  retryTimer = null;
  negotiationTimer = null;
  offerTimer = null;
  tickTimer = null;
  waitingOnline = false;
}

function endLoss() {
  lostAt = null;
  serverDown = false;
  joinAfresh = false;
  hook.attempt = 0;
  clearTimeout(offerTimer);
  clearInterval(tickTimer);
  offerTimer = null;
  tickTimer = null;
}

function dropLink({ leave = false } = {}) {
  stage.releaseAll(); // while the host can still hear it
  clearTimers();
  link?.close({ leave });
  link = null;
  hook.channelOpen = false;
  resetMedia();
  linkStats = initialLinkStats();
  roundTripMs = null;
}

const hasWebRtc = () => typeof RTCPeerConnection === 'function';

async function startJoin(codeText, password) {
  if (!hasWebRtc()) {
    setState('unsupported');
    return;
  }
  const code = normalizeSessionCode(codeText);
  if (!code) {
    setState('bad_code');
    return;
  }
  dropLink({ leave: true });
  joinRequest = { code, password };
  endLoss();
  graceSecs = 0;
  joinedOnline = navigator.onLine !== false;
  hook.offerRejoins = 0;
  hook.linkMade = false;
  hook.errorCode = null;
  windows.forget();
  pictures.forget();
  stage.clear();
  // The Join click is the gesture browsers ask for before sound may start.
  audio.enable().catch((error) => hook.notices.push(`audio: ${error?.message ?? error}`)).finally(refreshSession);
  setState('connecting');
  const request = joinRequest;
  iceServers = await loadIceServers();
  if (joinRequest === request && hook.state === 'connecting') connect(); // not cancelled meanwhile
}

function connect() {
  Object.assign(hook, { clientId: null, joined: false, permission: null, isDriver: false, channelOpen: false });
  const mine = new SessionLink({
    code: joinRequest.code, password: joinRequest.password, iceServers, counters: hook,
    on: handlersFor(() => link === mine),
  });
  link = mine;
  mine.start();
}

// A link's reports count only while it is the page's current link.
function handlersFor(current) {
  const guard = (fn) => (...args) => { if (current()) fn(...args); };
  return {
    notice: guard((text) => hook.notices.push(text)),
    registered: guard((id) => { hook.clientId = id; }),
    sessionStatus: guard(() => {
      hook.joined = true;
      graceSecs = link.graceSecs;
      if (hook.state === 'connecting') setState('waiting');
      else if (hook.state === 'reconnecting') showReconnecting('waiting');
    }),
    serverError: guard(onServerError),
    kicked: guard(onKicked),
    control: guard(onControl),
    answered: guard(() => {
      clearTimeout(negotiationTimer);
      negotiationTimer = setTimeout(() => lose('peer_failed'), NEGOTIATION_LIMIT_MS);
    }),
    channelOpen: guard(onChannelOpen),
    channelClosed: guard(() => lose('channel_closed')),
    peerFailed: guard(() => lose('peer_failed')),
    socketClosed: guard(onSocketClosed),
    resumed: guard(onResumed),
    media: guard(onMedia),
  };
}

function onServerError(code, message, { resuming = false } = {}) {
  if (resuming) {
    onResumeRefused(code, message);
    return;
  }
  const joining = !hook.joined;
  if (code === 'server_shutdown' || code === 'session_expired' || joining) {
    if (joining && hook.state === 'reconnecting' && rejoinAfterError(code)) {
      joinAfresh = true;
      scheduleTry();
      return;
    }
    hook.errorCode = code;
    dropLink();
    setState('failed', errorSentence(code, message));
  }
  // Other errors answer one refused message; the session goes on.
}

function onKicked(reason) {
  const outcome = kickedOutcome(reason);
  dropLink();
  setState(outcome.state, outcome.sentence);
}

function onControl(p, payload) {
  hook.notices.push(p.kind === 'driver_status' ? `DriverStatus ${p.isDriver}`
    : p.kind === 'permission_denied' ? 'PermissionDenied' : `${payload.type} ${p.permission}`);
  switch (p.kind) {
    case 'permission_granted': {
      hook.permission = p.permission;
      clearTimeout(offerTimer);
      offerTimer = null;
      if (hook.state === 'waiting' || hook.state === 'connecting') setState('negotiating');
      else if (hook.state === 'reconnecting') showReconnecting('negotiating');
      else if (hook.state === 'streaming') note(admittedSentence(p.permission));
      if (hook.state !== 'streaming' && negotiationTimer === null) {
        negotiationTimer = setTimeout(noOffer, hook.timing.offerLimitMs);
      }
      break;
    }
    case 'permission_changed':
      if (canControl(hook.permission) && !canControl(p.permission)) stage.releaseAll();
      hook.permission = p.permission;
      if (hook.state === 'streaming') note(levelChangedSentence(p.permission));
      break;
    case 'permission_denied':
      hook.permission = null;
      dropLink();
      setState('refused', REFUSED_SENTENCE);
      break;
    case 'driver_status': {
      const was = hook.isDriver;
      hook.isDriver = p.isDriver;
      if (hook.state === 'streaming' && p.isDriver !== was) note(p.isDriver ? DRIVER_SENTENCE : NOT_DRIVER_SENTENCE);
      break;
    }
    default:
      break;
  }
  refreshSession();
}

// Let in, but the host never offered a link (its side of the connection failed): say so and join
// again once; a second time the page stops, since trying more would only repeat it.
function noOffer() {
  negotiationTimer = null;
  if (serverDown) {
    // The offer may be held at the server: wait for the place to be taken back first.
    negotiationTimer = setTimeout(noOffer, hook.timing.offerLimitMs);
    return;
  }
  hook.notices.push('lost: no_offer');
  if (hook.offerRejoins >= 1) {
    dropLink({ leave: true });
    setState('no_offer');
    return;
  }
  hook.offerRejoins += 1;
  lostAt ??= Date.now();
  joinAfresh = true;
  scheduleTry(NO_OFFER_RETRY_SENTENCE);
}

function onChannelOpen() {
  clearTimeout(negotiationTimer);
  negotiationTimer = null;
  hook.offerRejoins = 0;
  hook.linkMade = true;
  hook.channelOpen = true;
  if (lostAt !== null) hook.rejoins += 1;
  if (!serverDown) endLoss(); // else the resume goes on: the place must still be taken back
  audio.restartStream();
  const sentence = admittedSentence(hook.permission) + (hook.isDriver ? ` ${DRIVER_SENTENCE}` : '');
  setState('streaming', sentence);
  note(sentence);
}

function onSocketClosed() {
  if (hook.state === 'connecting') {
    dropLink();
    setState('unreachable');
  } else if (['waiting', 'negotiating', 'streaming', 'reconnecting'].includes(hook.state)) {
    if (!link?.resumable) {
      lose('socket_lost');
      return;
    }
    // The server keeps this place for a while: the media link, if any, goes on untouched meanwhile.
    hook.notices.push('lost: server connection');
    serverDown = true;
    clearTimeout(offerTimer); // asked again once back: the request may not have got through
    offerTimer = null;
    lostAt ??= Date.now();
    if (retryTimer === null && !waitingOnline) scheduleTry();
  }
}

function onResumed(clientId) {
  serverDown = false;
  hook.resumes += 1;
  if (clientId !== hook.clientId) hook.notices.push(`resumed as ${clientId}, was ${hook.clientId}`);
  hook.clientId = clientId;
  graceSecs = link.graceSecs;
  clearTimeout(retryTimer);
  retryTimer = null;
  // A media link lost meanwhile, and no fresh one under way (held messages may be bringing it): ask.
  if (hook.state === 'reconnecting' && reconnectStep !== 'negotiating' && reconnectStep !== 'waiting') tryNow();
  else if (hook.state !== 'reconnecting') endLoss();
}

function onResumeRefused(code, message) {
  const next = afterResumeError(code);
  if (next === 'over') {
    hook.errorCode = code;
    dropLink();
    setState('failed', errorSentence(code, message));
    return;
  }
  link?.dropSocket(); // the server leaves the connection open after an error; this try is done
  if (next === 'join') {
    // The place is gone (or never kept): a new client, so the media link of the old one goes too.
    serverDown = false;
    joinAfresh = true;
  }
  scheduleTry();
}

// The link dropped on its own: get it back while the tries last. One loss often shows twice (the media
// link and then the server connection): a try already scheduled covers both.
function lose(cause) {
  hook.notices.push(`lost: ${cause}`);
  if (!shouldRejoin(cause) || !joinRequest) return;
  lostAt ??= Date.now();
  if (serverDown) {
    // The resume under way asks the host for a fresh media link once the place is taken back.
    clearTimeout(negotiationTimer);
    negotiationTimer = null;
    losePeer();
    showReconnecting(waitingOnline ? 'offline' : 'retry');
    return;
  }
  if (retryTimer !== null || waitingOnline) return;
  scheduleTry(cause === 'peer_failed' && !hook.linkMade ? LINK_NOT_MADE_SENTENCE : null);
}

// Media stops at once, but the server connection stays open: a host that ended the session or removed
// the page says so there, and that word is final.
function losePeer() {
  stage.releaseAll();
  link?.closePeer();
  hook.channelOpen = false;
  resetMedia();
  hook.permission = null;
  if (hook.state !== 'reconnecting') setState('reconnecting');
}

// The next try after a loss. A try for the server connection leaves the media link and its negotiation
// alone: what the host sends meanwhile is held for the page.
function scheduleTry(why = null) {
  clearTimeout(retryTimer);
  retryTimer = null;
  if (!serverDown) {
    clearTimeout(negotiationTimer);
    clearTimeout(offerTimer);
    negotiationTimer = null;
    offerTimer = null;
    losePeer();
  }
  hook.attempt += 1;
  const delay = nextTryDelay({ attempt: hook.attempt, lostAt, now: Date.now(), graceSecs });
  if (delay === null) {
    giveUp();
    return;
  }
  if (hook.state === 'reconnecting') showReconnecting('retry', why);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    tryNow();
  }, delay);
}

// One try: take back the server connection's place, else ask the host for a fresh media link on the
// live connection, else join again. Offline, the try waits for the network first.
function tryNow() {
  if (joinedOnline && navigator.onLine === false) {
    waitingOnline = true;
    if (hook.state === 'reconnecting') showReconnecting('offline');
    retryTimer = setTimeout(() => {
      retryTimer = null;
      waitingOnline = false;
      giveUp();
    }, timeLeftMs() ?? OFFLINE_LIMIT_MS);
    return;
  }
  if (serverDown && link) {
    link.resume();
  } else if (!joinAfresh && link?.socketOpen && link.admitted && link.requestOffer()) {
    hook.offerRequests += 1;
    showReconnecting('asking');
    clearTimeout(offerTimer);
    offerTimer = setTimeout(() => {
      offerTimer = null;
      hook.notices.push('lost: no answer to the offer request');
      joinAfresh = true;
      scheduleTry();
    }, hook.timing.offerRequestLimitMs);
  } else {
    joinAfresh = false;
    dropLink({ leave: true });
    connect();
  }
}

window.addEventListener('online', () => {
  if (!waitingOnline) return;
  waitingOnline = false;
  clearTimeout(retryTimer);
  retryTimer = null;
  tryNow();
});

function giveUp() {
  const seconds = graceSecs > 0 && lostAt !== null ? Math.round((Date.now() - lostAt) / 1000) : null;
  const tried = triedSentence({ tries: MAX_TRIES, seconds });
  dropLink({ leave: true });
  if (hook.linkMade) setState('lost', `${STATE_SENTENCES.lost} ${tried}; join again when the host is back.`);
  else setState('no_link', `${STATE_SENTENCES.no_link} ${tried}.`);
}

const timeLeftMs = () => (graceSecs > 0 && lostAt !== null ? Math.max(0, lostAt + graceSecs * 1000 - Date.now()) : null);

// The reconnecting note: while the page tries on its own, how long the server still keeps its place
// (counted down on screen, said now and then); once the host is involved again, what it is at.
function showReconnecting(step, why = null) {
  reconnectStep = step;
  clearInterval(tickTimer);
  tickTimer = null;
  const counted = ['retry', 'asking', 'offline'].includes(step) && graceSecs > 0 && lostAt !== null;
  const sentence = () => {
    const left = counted ? secondsLeft({ lostAt, now: Date.now(), graceSecs }) : null;
    const text = counted || step === 'offline' ? reconnectingSentence(left, { offline: step === 'offline' })
      : reconnectingStepSentence(step, { attempt: hook.attempt, tries: MAX_TRIES });
    return { left, text: `${why ? `${why} ` : ''}${text}` };
  };
  const first = sentence();
  ui.sessionNote.textContent = first.text;
  say(first.text);
  if (!counted) return;
  tickTimer = setInterval(() => {
    if (hook.state !== 'reconnecting') return;
    const now = sentence();
    ui.sessionNote.textContent = now.text;
    if (now.left % SAY_LEFT_EVERY_S === 0) say(now.text);
  }, 1000);
}

// A new media link numbers its frames afresh.
function resetMedia() {
  reassembly = initialReassembly();
  regionPass = initialRegionPass();
  pictures.newLink();
}

// A whole frame or a pass of changed regions is complete: onto its window's picture.
function takeUpdate(update, now) {
  if (windows.take(update.windowId)) pictures.take(update);
  else hook.framesRefused += 1;
  linkStats = noteFrame(linkStats, now, Date.now(), update.sentAt, update.windowId === windows.current);
}

function onMedia(data) {
  delivery.received(data.byteLength ?? 0);
  const packet = packetType(data) === REGION_PACKET_TYPE ? parseRegion(data) : parsePacket(data);
  const now = performance.now();
  if (packet.kind === 'video') {
    const step = pushChunk(reassembly, packet);
    if (step.state.dropped > reassembly.dropped) {
      hook.framesDropped += step.state.dropped - reassembly.dropped;
      linkStats = noteEvent(linkStats, 'drop', now);
    }
    reassembly = step.state;
    if (step.frame) {
      hook.framesComplete += 1;
      takeUpdate({ kind: 'whole', ...step.frame }, now);
    }
  } else if (packet.kind === 'region') {
    const step = pushRegionChunk(regionPass, packet);
    if (step.state.dropped > regionPass.dropped) {
      hook.regionPassesDropped += step.state.dropped - regionPass.dropped;
      linkStats = noteEvent(linkStats, 'drop', now);
    }
    regionPass = step.state;
    if (step.pass) {
      hook.regionPasses += 1;
      takeUpdate(step.pass, now);
    }
  } else if (packet.kind === 'audio') {
    hook.audioBlocks += 1;
    hook.lastFirstSample = packet.firstSample;
    audio.play(packet, now / 1000);
    hook.audioPlayed = audio.played;
    hook.audioUnplayable = audio.unplayable;
  } else {
    hook.malformed += 1;
  }
}

// Window `id`'s picture on the stage; `update`, when it is what just changed the picture.
function showPicture(id, update = null) {
  const picture = pictures.picture(id);
  if (!picture) return;
  shownSentAt = picture.sentAt;
  hook.lastFrameWidth = picture.width;
  hook.lastFrameHeight = picture.height;
  if (update) {
    hook.lastFrameBytes = update.kind === 'whole' ? update.jpeg.length
      : update.regions.reduce((sum, r) => sum + r.jpeg.length, 0);
  }
  stage.present(picture);
}

// The strip is about the window on the stage: its rate, its frames' lateness and the age of its
// picture; the round trip is the media link's own measure.
function showStats() {
  if (ui.session.hidden) return;
  const now = performance.now();
  if (audio.underruns > underrunsSeen) linkStats = noteEvent(linkStats, 'underrun', now);
  underrunsSeen = audio.underruns;
  const s = summarize(linkStats, now);
  const age = pictureAge(linkStats, Date.now(), shownSentAt);
  const parts = [`${s.fps} fps`, `jitter ${Math.round(s.jitterMs)} ms`,
    `round trip ${roundTripMs === null ? '–' : `${Math.round(roundTripMs)} ms`}`,
    `picture ${age === null ? '–' : `${(age / 1000).toFixed(1)} s`} old`, `audio buffer ${audio.bufferMs} ms`,
    `dropped ${hook.framesDropped}`, `underruns ${audio.underruns}`];
  ui.stats.textContent = (s.strained ? 'Link struggling · ' : '') + parts.join(' · ');
  ui.stats.classList.toggle('strained', s.strained);
  Object.assign(hook, { linkStrained: s.strained, linkFps: s.fps, linkLateRecent: s.lateRecent,
    roundTripMs, pictureAgeMs: age });
  link?.roundTripMs().then((ms) => { roundTripMs = ms; }).catch(() => {});
}
setInterval(showStats, 500);

ui.form.addEventListener('submit', (event) => {
  event.preventDefault();
  startJoin(ui.code.value, ui.password.value);
});

function leave() {
  dropLink({ leave: true });
  audio.close();
  joinRequest = null;
  hook.permission = null;
  hook.isDriver = false;
  setState('left');
}
ui.leaveButton.addEventListener('click', leave);
ui.cancelButton.addEventListener('click', leave);

ui.audioButton.addEventListener('click', async () => {
  try {
    await audio.enable();
  } catch (error) {
    hook.notices.push(`audio: ${error?.message ?? error}`);
  }
  refreshSession();
});
ui.muteButton.addEventListener('click', () => {
  audio.setMuted(!audio.muted);
  refreshSession();
});
ui.volume.addEventListener('input', () => {
  audio.setVolume(Number(ui.volume.value) / 100);
  if (audio.muted && Number(ui.volume.value) > 0) audio.setMuted(false);
  refreshSession();
});
ui.fitButton.addEventListener('click', () => stage.setMode('fit'));
ui.actualButton.addEventListener('click', () => stage.setMode('actual'));
ui.fullscreenButton.addEventListener('click', () => {
  stage.toggleFullscreen().catch((error) => hook.notices.push(`fullscreen: ${error?.message ?? error}`));
});

// A link may carry the session code: …/#session=<code>
const fromLink = new URLSearchParams(location.hash.slice(1)).get('session');
if (fromLink) ui.code.value = fromLink;
setState(hasWebRtc() ? 'idle' : 'unsupported');
