// One place in a session: the signaling WebSocket (register and join, or resume a kept place on a new
// socket), the relay to the host, the peer connection answering the host's offer, its "frames" data
// channel and, when the host opens one, its "input" channel (input events and frame acknowledgements
// straight to the host, without the server's round trip). The peer connection outlives a lost socket:
// the media does not pass through the server. It reports what happens through `on`; deciding what that
// means for the musician is the page's job.

import {
  registerMessage, joinMessage, leaveMessage, relayMessage, answerPayload, candidatePayload,
  readHostPayload, readServerMessage, ackMessage, relayIceServers, resumeMessage, offerRequestPayload,
  readResumeFields,
} from './protocol.mjs';

export function socketUrl(pageUrl) {
  const url = new URL('/ws', pageUrl);
  url.protocol = url.protocol === 'http:' ? 'ws:' : 'wss:';
  return url.href;
}

export class SessionLink {
  // counters: the page's test hook, whose negotiation counters this link keeps up to date.
  constructor({ code, password, iceServers, counters, on }) {
    Object.assign(this, { code, password, iceServers, counters, on });
    this.socket = null;
    this.peer = null;
    this.channel = null;
    this.inputChannel = null;
    this.hostId = null;
    this.relayServers = []; // the server's relay for this join, after the page's own list
    this.pendingCandidates = [];
    this.relayChain = Promise.resolve();
    this.closed = false;
    this.clientId = null;
    this.joined = false;
    this.admitted = false; // the host let this place in: it answers a request for a fresh link
    this.freshOfferDue = false; // a grant came: the next offer is for a new peer connection
    this.resumeToken = null; // each resume spends it; the answer brings the next
    this.graceSecs = 0; // how long the server keeps this place after the socket drops
    this.resuming = false; // a resume_session is out, unanswered
  }

  start() {
    this.openSocket(() => this.send(registerMessage()));
  }

  // A new socket taking back this place; the answer is reported as `resumed` or as a server error. The
  // token is kept until then: a socket that never opened did not spend it.
  resume() {
    const token = this.resumeToken;
    this.dropSocket();
    this.resuming = true;
    this.openSocket(() => this.send(resumeMessage(token)));
  }

  // The server keeps this place when the socket drops (and the page holds a token to take it back).
  get resumable() {
    return this.joined && this.resumeToken !== null && this.graceSecs > 0;
  }

  get socketOpen() {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  openSocket(first) {
    const socket = new WebSocket(socketUrl(location.href));
    this.socket = socket;
    socket.onopen = first;
    socket.onmessage = (event) => {
      if (this.closed || this.socket !== socket || typeof event.data !== 'string') return;
      const message = readServerMessage(event.data);
      if (message) this.onServerMessage(message);
      else this.on.notice('unreadable server message');
    };
    socket.onclose = () => {
      if (this.closed || this.socket !== socket) return;
      this.socket = null;
      this.resuming = false;
      this.on.socketClosed();
    };
  }

  // Closes the socket without a word to the server or the page (a try that is given up).
  dropSocket() {
    const socket = this.socket;
    this.socket = null;
    this.resuming = false;
    socket?.close();
  }

  takeResumeFields(message) {
    const fields = readResumeFields(message);
    if (fields.clientId) this.clientId = fields.clientId;
    if (fields.resumeToken) this.resumeToken = fields.resumeToken;
    if (fields.graceSecs !== null) this.graceSecs = fields.graceSecs;
  }

  send(message) {
    if (this.socket?.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  sendToHost(payload) {
    return this.hostId !== null && this.send(relayMessage(this.hostId, payload));
  }

  // An input payload goes on the direct channel while it is open, through the server otherwise (or
  // always, with `viaServer`: a benchmark's side-by-side). Returns the way it went, 'input' or 'relay',
  // or null when neither could take it.
  sendInput(payload, { viaServer = false } = {}) {
    if (!viaServer && this.inputChannel?.readyState === 'open') {
      this.inputChannel.send(JSON.stringify(payload));
      return 'input';
    }
    return this.sendToHost(payload) ? 'relay' : null;
  }

  // The page completed frame `sequence`; only the direct channel carries acknowledgements.
  acknowledge(sequence) {
    if (this.inputChannel?.readyState !== 'open') return false;
    this.inputChannel.send(ackMessage(sequence));
    return true;
  }

  onServerMessage(message) {
    switch (message.type) {
      case 'registered':
        this.clientId = message.client_id ?? null;
        this.on.registered(this.clientId);
        this.send(joinMessage(this.code, this.password));
        break;
      case 'session_status':
        if (message.ice_servers !== undefined) this.relayServers = relayIceServers(message);
        this.takeResumeFields(message);
        this.joined = true;
        this.on.sessionStatus(message);
        break;
      case 'resumed':
        if (!this.resuming) break;
        this.resuming = false;
        if (message.ice_servers !== undefined) this.relayServers = relayIceServers(message);
        this.takeResumeFields(message);
        this.on.notice('resumed');
        this.on.resumed(this.clientId);
        break;
      case 'error': {
        const resuming = this.resuming;
        this.resuming = false;
        this.on.notice(`error ${message.code} - ${message.message}`);
        this.on.serverError(message.code, message.message, { resuming });
        break;
      }
      case 'kicked':
        this.on.notice(`kicked ${message.reason ?? ''}`.trim());
        this.closePeer();
        this.on.kicked(message.reason ?? null);
        break;
      case 'relay':
        // One payload at a time: a candidate must not overtake the offer it belongs to.
        this.relayChain = this.relayChain
          .then(() => this.onRelay(message.from, message.payload))
          .catch((error) => this.on.notice(`relay failed: ${error?.message ?? error}`));
        break;
      default:
        break;
    }
  }

  async onRelay(from, payload) {
    if (this.closed || typeof from !== 'string') return;
    if (this.hostId === null) this.hostId = from;
    if (from !== this.hostId) return; // only the host speaks to us
    const p = readHostPayload(payload);
    switch (p.kind) {
      case 'offer':
        await this.answerOffer(p.sdp);
        break;
      case 'ice_candidate':
        if (!p.init) break;
        if (this.peer?.remoteDescription) await this.addCandidate(p.init);
        else this.pendingCandidates.push(p.init);
        break;
      case 'permission_granted':
        this.admitted = true;
        this.freshOfferDue = true;
        this.on.control(p, payload);
        break;
      case 'permission_changed':
      case 'permission_denied':
      case 'driver_status':
        this.on.control(p, payload);
        break;
      default:
        this.counters.unknownRelays += 1;
    }
  }

  async addCandidate(init) {
    try {
      await this.peer.addIceCandidate(init);
      this.counters.candidatesAdded += 1;
    } catch (error) {
      this.on.notice(`candidate refused: ${error?.message ?? error}`);
    }
  }

  createPeer() {
    const peer = new RTCPeerConnection({ iceServers: [...this.iceServers, ...this.relayServers] });
    this.peer = peer;
    const current = () => !this.closed && this.peer === peer;
    peer.onicecandidate = (event) => {
      if (!current() || !event.candidate || !event.candidate.candidate) return;
      if (this.sendToHost(candidatePayload(event.candidate.toJSON()))) this.counters.candidatesSent += 1;
    };
    peer.ondatachannel = (event) => {
      if (!current()) return;
      const channel = event.channel;
      if (channel.label === 'input') {
        this.inputChannel = channel;
        return;
      }
      if (channel.label !== 'frames') return;
      this.channel = channel;
      channel.binaryType = 'arraybuffer';
      channel.onopen = () => { if (current()) this.on.channelOpen(); };
      channel.onclose = () => { if (current() && this.channel === channel) this.on.channelClosed(); };
      channel.onmessage = (message) => { if (current()) this.on.media(message.data); };
      if (channel.readyState === 'open') channel.onopen();
    };
    peer.onconnectionstatechange = () => {
      if (current() && peer.connectionState === 'failed') this.on.peerFailed();
    };
  }

  // A grant comes before every fresh offer (an admission, or the answer to a request for a fresh link);
  // an offer without one renegotiates the link there is.
  async answerOffer(sdp) {
    if (this.freshOfferDue && this.peer) {
      const early = this.pendingCandidates;
      this.closePeer();
      this.pendingCandidates = early;
    }
    this.freshOfferDue = false;
    if (!this.peer) this.createPeer();
    await this.peer.setRemoteDescription({ type: 'offer', sdp });
    await this.peer.setLocalDescription(await this.peer.createAnswer());
    this.sendToHost(answerPayload(this.peer.localDescription.sdp));
    this.on.answered();
    const early = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const init of early) await this.addCandidate(init);
  }

  // The media link's current round trip in ms, from the selected candidate pair; null before there is one.
  async roundTripMs() {
    const peer = this.peer;
    if (!peer) return null;
    const stats = await peer.getStats();
    let pairId = null;
    stats.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pairId = r.selectedCandidatePairId; });
    let rtt = null;
    stats.forEach((r) => {
      if (r.type !== 'candidate-pair' || typeof r.currentRoundTripTime !== 'number') return;
      if (pairId ? r.id === pairId : r.nominated && r.state === 'succeeded') rtt = r.currentRoundTripTime * 1000;
    });
    return rtt;
  }

  // The selected candidate pair's two candidate types ('host', 'srflx', 'prflx', 'relay'), or null.
  async selectedPair() {
    const stats = await this.peer?.getStats();
    if (!stats) return null;
    let pair = null;
    stats.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId); });
    if (!pair) return null;
    return { local: stats.get(pair.localCandidateId)?.candidateType ?? null,
      remote: stats.get(pair.remoteCandidateId)?.candidateType ?? null };
  }

  // Asks the host for a fresh media link; the old one is gone already or goes now.
  requestOffer() {
    this.closePeer();
    return this.sendToHost(offerRequestPayload());
  }

  // Closes the data channel from this side, as a failing link would (the test hook uses it).
  closeChannel() {
    this.channel?.close();
  }

  closePeer() {
    this.channel = null;
    this.inputChannel = null;
    this.peer?.close();
    this.peer = null;
    this.pendingCandidates = [];
  }

  // Ends this attempt; with `leave` the server (and so the host) hears it at once.
  close({ leave = false } = {}) {
    if (this.closed) return;
    if (leave) this.send(leaveMessage());
    this.closed = true;
    this.closePeer();
    this.dropSocket();
  }
}
