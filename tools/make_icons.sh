#!/bin/sh
# Renders data/icons/marlune.svg into the PNGs beside it (16 to 512 px), which are committed:
# run it after changing the drawing. Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
cd "$(dirname "$0")/../data/icons"
for size in 16 32 48 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --format png --output "marlune-$size.png" marlune.svg
done
