import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  registerMessage, joinMessage, relayMessage, answerPayload, ackMessage, candidatePayload, candidateInit, inputPayload,
  readHostPayload, normalizeSessionCode, readServerMessage, relayIceServers, resumeMessage, offerRequestPayload,
  readResumeFields,
} from '../protocol.mjs';

test('messages are written with type first and fields in order', () => {
  assert.equal(JSON.stringify(registerMessage()),
    '{"type":"register","client_type":"remote","session_id":null,"config":null,"protocol_version":1}');
  const id = '0f3e9a1c-1111-4222-8333-444455556666';
  assert.equal(JSON.stringify(joinMessage(id, '')), `{"type":"join_session","session_id":"${id}","password":null}`);
  assert.equal(JSON.stringify(joinMessage(id, 'p w')), `{"type":"join_session","session_id":"${id}","password":"p w"}`);
  assert.equal(JSON.stringify(relayMessage(id, answerPayload('v=0'))),
    `{"type":"relay","to":"${id}","payload":{"accepts":["regions","acks","pcm16"],"sdp":"v=0","type":"Answer"}}`);
  assert.equal(ackMessage(4294967295), '{"sequence":4294967295,"type":"Ack"}');
});

test('session codes are UUIDs, trimmed and lower-cased', () => {
  assert.equal(normalizeSessionCode(' 0F3E9A1C-1111-4222-8333-444455556666\n'), '0f3e9a1c-1111-4222-8333-444455556666');
  for (const bad of ['', 'abc', '0f3e9a1c11114222833344445555666', '0f3e9a1c-1111-4222-8333-44445555666g', null]) {
    assert.equal(normalizeSessionCode(bad), null, String(bad));
  }
});

test('own candidates travel with snake_case keys', () => {
  const cases = [
    [{ candidate: 'candidate:1 1 udp 1 127.0.0.1 5 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' },
      '{"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"}'],
    [{ candidate: 'candidate:2', sdpMid: null, sdpMLineIndex: null },
      '{"candidate":"candidate:2","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"}'],
  ];
  for (const [init, text] of cases) assert.equal(JSON.stringify(candidatePayload(init)), text);
});

test('host candidates become candidate-inits', () => {
  const cases = [
    ['snake_case mid and index', { candidate: 'c', sdp_mid: '0', sdp_mline_index: 0 }, { candidate: 'c', sdpMid: '0', sdpMLineIndex: 0 }],
    ['nulls', { candidate: 'c', sdp_mid: null, sdp_mline_index: null }, { candidate: 'c', sdpMid: null, sdpMLineIndex: null }],
    ['camelCase keys are not the wire form', { candidate: 'c', sdpMid: '0', sdpMLineIndex: 0 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: null }],
    ['bad index and mid', { candidate: 'c', sdp_mid: 4, sdp_mline_index: -1 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: null }],
    ['fractional index', { candidate: 'c', sdp_mline_index: 0.5 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: null }],
    ['index beyond 16 bits', { candidate: 'c', sdp_mline_index: 65536 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: null }],
    ['no candidate', { sdp_mid: '0' }, null],
    ['candidate not text', { candidate: 5 }, null],
  ];
  for (const [name, payload, init] of cases) assert.deepEqual(candidateInit(payload), init, name);
});

test('input payloads put the event first', () => {
  const event = { type: 'key_down', key_code: 0, modifiers: { shift: true, control: false, alt: false, command: false } };
  assert.equal(JSON.stringify(inputPayload(event)),
    '{"event":{"type":"key_down","key_code":0,"modifiers":{"shift":true,"control":false,"alt":false,"command":false}},"type":"input"}');
});

test('host payloads are dispatched on the exact type', () => {
  const cases = [
    [{ sdp: 'v=0', type: 'Offer' }, { kind: 'offer', sdp: 'v=0' }],
    [{ sdp: 'v=0', type: 'offer' }, { kind: 'unknown', type: 'offer' }],
    [{ type: 'Offer' }, { kind: 'unknown', type: 'Offer' }],
    [{ candidate: 'c', sdp_mid: '0', sdp_mline_index: 0, type: 'IceCandidate' },
      { kind: 'ice_candidate', init: { candidate: 'c', sdpMid: '0', sdpMLineIndex: 0 } }],
    [{ type: 'IceCandidate' }, { kind: 'ice_candidate', init: null }],
    [{ permission: 'interact', type: 'PermissionGranted' }, { kind: 'permission_granted', permission: 'interact' }],
    [{ permission: 'observe', type: 'PermissionChanged' }, { kind: 'permission_changed', permission: 'observe' }],
    [{ permission: 1, type: 'PermissionChanged' }, { kind: 'unknown', type: 'PermissionChanged' }],
    [{ type: 'PermissionDenied' }, { kind: 'permission_denied' }],
    [{ is_driver: true, type: 'DriverStatus' }, { kind: 'driver_status', isDriver: true }],
    [{ is_driver: 'true', type: 'DriverStatus' }, { kind: 'unknown', type: 'DriverStatus' }],
    [['Offer'], { kind: 'unknown', type: null }],
    [null, { kind: 'unknown', type: null }],
    ['Offer', { kind: 'unknown', type: null }],
  ];
  for (const [payload, expected] of cases) assert.deepEqual(readHostPayload(payload), expected, JSON.stringify(payload));
});

test('server frames that are not tagged objects are refused', () => {
  assert.deepEqual(readServerMessage('{"type":"pong"}'), { type: 'pong' });
  for (const bad of ['', 'nope', '[]', 'null', '{"type":3}', '"pong"']) assert.equal(readServerMessage(bad), null, bad);
});

test("the server's relay becomes RTCIceServer entries; malformed entries are left out", () => {
  const relay = { urls: ['turn:10.77.0.1:3478'], username: '1767225600:id', credential: 'c2VjcmV0' };
  const cases = [
    ['no key: none', {}, []],
    ['null: none', { ice_servers: null }, []],
    ['an entry as sent', { ice_servers: [relay] }, [relay]],
    ['unknown keys dropped', { ice_servers: [{ ...relay, credentialType: 'oauth' }] }, [relay]],
    ['no URL', { ice_servers: [{ ...relay, urls: [] }] }, []],
    ['a URL that is not text', { ice_servers: [{ ...relay, urls: ['turn:a', 7] }] }, []],
    ['no credential', { ice_servers: [{ urls: relay.urls, username: relay.username }] }, []],
    ['the good kept beside the bad', { ice_servers: ['turn:x', relay] }, [relay]],
    ['not a list', { ice_servers: relay }, []],
  ];
  for (const [name, message, expected] of cases) assert.deepEqual(relayIceServers(message), expected, name);
});

test('taking back a place: resume_session and the request for a fresh link, as written', () => {
  assert.equal(JSON.stringify(resumeMessage('AbC-_9')), '{"type":"resume_session","resume_token":"AbC-_9"}');
  const id = '0f3e9a1c-1111-4222-8333-444455556666';
  assert.equal(JSON.stringify(relayMessage(id, offerRequestPayload())),
    `{"type":"relay","to":"${id}","payload":{"type":"OfferRequest"}}`);
});

test('the resume fields of session_status and resumed are read when well formed, else left null', () => {
  const id = '0F3E9A1C-1111-4222-8333-444455556666';
  const none = { clientId: null, resumeToken: null, graceSecs: null };
  const cases = [
    ['all three', { type: 'resumed', client_id: id, resume_token: 'tok', resume_grace_secs: 60 },
      { clientId: id.toLowerCase(), resumeToken: 'tok', graceSecs: 60 }],
    ['a server that keeps no places', { type: 'session_status', status: 'ok' }, none],
    ['no grace', { client_id: id, resume_token: 't', resume_grace_secs: 0 }, { clientId: id.toLowerCase(), resumeToken: 't', graceSecs: 0 }],
    ['wrong kinds', { client_id: 7, resume_token: 12, resume_grace_secs: '60' }, none],
    ['an empty token, a client id that is no uuid', { client_id: 'me', resume_token: '' }, none],
    ['a grace that is no u32', { resume_grace_secs: -1 }, none],
    ['a fractional grace', { resume_grace_secs: 1.5 }, none],
    ['a grace past u32', { resume_grace_secs: 2 ** 32 }, none],
    ['not an object', null, none],
  ];
  for (const [name, message, fields] of cases) assert.deepEqual(readResumeFields(message), fields, name);
});
