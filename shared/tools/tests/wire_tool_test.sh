#!/usr/bin/env bash
# Runs velarin-wire on a table of inputs and compares its output and exit status.
set -u
wire=$1
failures=0

check() {  # name kind input expected-status expected-output
  local name=$1 kind=$2 input=$3 want_status=$4 want_output=$5
  local output status
  output=$(printf '%s' "$input" | "$wire" "$kind" 2>&1)
  status=$?
  if [[ $status != "$want_status" || $output != "$want_output" ]]; then
    echo "FAIL: $name"
    echo "  status $status (want $want_status)"
    echo "  output: $output"
    echo "  want:   $want_output"
    failures=$((failures + 1))
  fi
}

check "server message in any key order" server \
  '{"session_id":"123E4567-E89B-12D3-A456-426614174000","client_id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}","type":"registered","x":1}' 0 \
  'debug: Registered { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), session_id: SessionId(123e4567-e89b-12d3-a456-426614174000) }
wire: {"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000"}'

check "client relay payload in byte order" client \
  '{"payload":{"type":"Answer","sdp":"v=0"},"to":"6ba7b8109dad11d180b400c04fd430c8","type":"relay"}' 0 \
  'debug: Relay { to: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), payload: {"sdp":"v=0","type":"Answer"} }
wire: {"type":"relay","to":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","payload":{"sdp":"v=0","type":"Answer"}}'

check "input event" input '{"type":"scroll","y":2,"x":1,"dy":-3,"dx":0}' 0 \
  'debug: Scroll { dx: 0.0, dy: -3.0, x: 1.0, y: 2.0 }
wire: {"type":"scroll","dx":0.0,"dy":-3.0,"x":1.0,"y":2.0}'

check "server-only reading of a client type" server '{"type":"ping"}' 1 \
  'error: unknown type "ping", expected one of: registered, peer_joined, peer_left, window_list, relay, error, pong, kicked, session_status, resumed'

check "repeated key" input '{"type":"mouse_move","x":1,"y":2,"x":3}' 1 'error: repeated key "x"'

check "empty input" client '' 1 \
  'error: malformed JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '\''['\'', '\''{'\'', or a literal'

check "unknown kind" message '{}' 2 'velarin-wire: unknown KIND "message" (expected server, client or input)'

if ! "$wire" --help | grep -q '^Usage: velarin-wire KIND'; then
  echo "FAIL: --help"
  failures=$((failures + 1))
fi

exit $((failures > 0))
