#!/usr/bin/env bash
# The one list of Debian packages this project builds, tests and runs with.
# Idempotent: does nothing (quickly) when every package is already present.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build ccache pkg-config git
  # the fuzz programs (libFuzzer and the sanitizers come with it)
  clang
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev sqlite3 zlib1g-dev libpng-dev libsamplerate0-dev
  libfftw3-dev libkissfft-dev libopus-dev libusb-1.0-0-dev libsystemd-dev libasound2-dev
  # the WebRTC layer: ICE, SCTP, and GLib under libnice
  libnice-dev libusrsctp-dev libglib2.0-dev
  # outside programs used for real
  curl wsjtx rtl-sdr tshark mosquitto mosquitto-clients openssl
  # the web SDR's WebSocket checks talk to the service with an independent client
  python3-websockets
  # the listener page's tests run it in headless Chromium over its DevTools protocol, and
  # its pure logic in Node's own test runner
  chromium nodejs
  # setup checks its units with systemd-analyze and its firewall rule with nft (ip for its namespace)
  systemd nftables iproute2
  # the port mapper's router test: a real UPnP IGD / PCP / NAT-PMP daemon in a namespace, and its client
  miniupnpd-nftables miniupnpc
  # the settings program and the desktop program: GTK 3, USB plug events, tested under Xvfb (xdotool drives it); elevation through pkexec
  libgtk-3-dev libudev-dev xvfb xauth fonts-dejavu-core xdotool pkexec
  # independent text-mode peers: the modem benchmark and the analysis tests use them
  minimodem multimon-ng
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the default answer is fine
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
