// One attempt at being in a session: the signaling WebSocket (register, join), the relay to the host,
// the peer connection answering the host's offer, its "frames" data channel and, when the host opens
// one, its "input" channel (input events and frame acknowledgements straight to the host, without the
// server's round trip). It reports what happens through `on`; deciding what that means for the
// musician is the page's job.

import {
  registerMessage, joinMessage, leaveMessage, relayMessage, answerPayload, candidatePayload,
  readHostPayload, readServerMessage, ackMessage, relayIceServers,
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
  }

  start() {
    const socket = new WebSocket(socketUrl(location.href));
    this.socket = socket;
    socket.onopen = () => this.send(registerMessage());
    socket.onmessage = (event) => {
      if (this.closed || typeof event.data !== 'string') return;
      const message = readServerMessage(event.data);
      if (message) this.onServerMessage(message);
      else this.on.notice('unreadable server message');
    };
    socket.onclose = () => {
      if (this.closed) return;
      this.closePeer();
      this.on.socketClosed();
    };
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
        this.on.registered(message.client_id ?? null);
        this.send(joinMessage(this.code, this.password));
        break;
      case 'session_status':
        if (message.ice_servers !== undefined) this.relayServers = relayIceServers(message);
        this.on.sessionStatus(message);
        break;
      case 'error':
        this.on.notice(`error ${message.code} - ${message.message}`);
        this.on.serverError(message.code, message.message);
        break;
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

  async answerOffer(sdp) {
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
    this.socket?.close();
    this.socket = null;
  }
}
