#!/usr/bin/env bash
# The spotter's main job on a recording: installs what the project needs, builds the
# engine and the test-signal tool, makes a two-minute 20 m recording (FT8 stations around
# 14.074 MHz, one WSPR station at 14.0956 MHz, in noise), replays it through
# `morlith decoder` and shows the ALL.TXT lines and the per-period summary lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target morlith morlith-iq-synth

demo=$(mktemp -d "${TMPDIR:-/tmp}/morlith-demo-XXXXXX")
start=20250101_120158   # two seconds before the even minute 12:02 UTC
rate=96000

signals=()
# Each FT8 period has its own traffic: calls, answers, reports and sign-offs.
ft8() { signals+=(--signal "mode=FT8,dial=14074000,period=$1,audio=$2,snr=$3,text=$4"); }
for p in 0 2 4 6; do
  ft8 $p  620 -8  "CQ K1ABC FN42"
  ft8 $p 1190 -15 "W9XYZ K2DEF R-09"
  ft8 $p 1735 -3  "CQ DX JA1XYZ PM95"
  ft8 $p 2280 -19 "K1ABC VE3ABC FN03"
  ft8 $p  905 -11 "CQ POTA N5XX EM10"
done
for p in 1 3 5 7; do
  ft8 $p  620 -9  "VE3ABC K1ABC -12"
  ft8 $p 1190 -14 "K2DEF W9XYZ RR73"
  ft8 $p 1480 -6  "JA1XYZ G4ABC IO91"
  ft8 $p 2280 -18 "K1ABC VE3ABC R-07"
  ft8 $p 2600 -21 "CQ DL1ABC JO62"
done
signals+=(--signal "mode=WSPR,dial=14095600,audio=1500,snr=-17,drift=2,text=K1JT FN20 37")

echo "Making the recording in $demo ..."
"$build/bin/morlith-iq-synth" --out "$demo/20m.iq" --iq-rate $rate --center 14085000 \
  --start-utc $start --seconds 124 --seed 5 "${signals[@]}" >"$demo/sent.txt"

echo "Replaying it through morlith ..."
LOCALAPPDATA="$demo/state" "$build/bin/morlith" --mode decoder \
  --iq-file "$demo/20m.iq" --iq-rate $rate --start-utc $start \
  --frequencies FT8:14.074M,WSPR:14.0956M --center-frequency 14.085M \
  --all-txt "$demo/ALL.TXT" 2>"$demo/engine.log"

echo
echo "== ALL.TXT"
tr -d '\r' <"$demo/ALL.TXT"
echo
echo "== Per-period summary lines"
grep -E '^(FT[48]|JS8(-FAST|-TURBO|-SLOW)?|WSPR) [0-9]{6}_[0-9]{6} [0-9.]+ MHz: ' "$demo/engine.log"
echo
echo "== Performance"
grep '^Performance:' "$demo/engine.log"
echo
echo "Sent $(wc -l <"$demo/sent.txt") transmissions, logged $(wc -l <"$demo/ALL.TXT") decodes; files in $demo"
