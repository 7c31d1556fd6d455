#!/bin/sh
# Renders the application icons from logo.svg (needs rsvg-convert, Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 32 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png --output "${size}x${size}.png" logo.svg
done
