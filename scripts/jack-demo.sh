#!/bin/sh
# The JACK part of make demo: a JACK server of its own on the dummy backend, korva jack with the
# device model looping output 0 back to input 0, the ports as jack_lsp lists them, and
# jack_iodelay's round trip through playback_1 -> capture_1. Skipped when jackd is missing.
# usage: jack-demo.sh KORVA OUTDIR
set -e
KORVA=$1; OUT=$2
if ! command -v jackd >/dev/null 2>&1; then
  echo "demo: jackd is not installed (scripts/install-deps.sh installs jackd2); no JACK part"; exit 0
fi
NAME=korvademo-$$
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=$NAME
mkdir -p "$OUT"
jackd --no-realtime -n $NAME -d dummy -r 48000 -p 256 >"$OUT/jackd.log" 2>&1 & JACKD=$!
trap 'kill $JACKD 2>/dev/null || true' EXIT
sleep 1.5
"$KORVA" jack --server $NAME --state "$OUT/jack-state" --source 0=loopback -d 6 --json >"$OUT/jack.json" 2>"$OUT/jack.log" & BRIDGE=$!
sleep 2
jack_lsp -l | sed -n '/^korva:/,$p' | head -8
stdbuf -o0 jack_iodelay >"$OUT/iodelay.log" 2>&1 & IODELAY=$!
sleep 0.5
jack_connect jack_delay:out korva:playback_1
jack_connect korva:capture_1 jack_delay:in
sleep 2.5
kill $IODELAY
wait $BRIDGE
echo "jack_iodelay: $(tr '\r' '\n' <"$OUT/iodelay.log" | grep 'total roundtrip' | tail -1 | sed 's/^ *//')"
echo "korva jack:   $(cat "$OUT/jack.json")"
