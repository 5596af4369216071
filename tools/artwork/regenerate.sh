#!/usr/bin/env bash
# Rebuilds every icon and page picture from the SVG sources in icons/source.
# Run from anywhere; installs the Debian tools it needs when they are missing.
# Reruns give the same pictures: no step writes a timestamp or other metadata.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
src="$root/icons/source"
icons="$root/icons"
assets="$root/ui/src/assets"

# command -> Debian package that provides it
declare -A tool_package=(
  [rsvg-convert]=librsvg2-bin
  [cwebp]=webp
  [png2icns]=icnsutils
  [convert]=imagemagick
)

missing=()
for cmd in "${!tool_package[@]}"; do
  pkg=${tool_package[$cmd]}
  if command -v "$cmd" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "artwork: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$icons" "$assets"

# Writes a PNG of the SVG at width x height, forced to 8-bit RGBA (colour type 6) with no
# text, time or gamma chunks, so that reruns produce the same bytes.
render() {
  local svg=$1 width=$2 height=$3 out=$4
  rsvg-convert --width "$width" --height "$height" --format png "$svg" -o "$work/raw.png"
  convert "$work/raw.png" -strip -define png:exclude-chunks=date,time,gAMA,cHRM,bKGD \
    -define png:compression-level=9 "PNG32:$out"
}

# Application icon in the sizes the bundle, the icon containers and the desktop's icon theme
# need. Each size is drawn from the vector source rather than scaled down from a larger bitmap,
# so small sizes stay sharp. At 16 px the large drawing's bars fall on half pixels, so that size
# has its own drawing.
render "$src/app-icon-16.svg" 16 16 "$work/icon-16.png"
for size in 24 32 48 64 128 256 512; do
  render "$src/app-icon.svg" "$size" "$size" "$work/icon-$size.png"
done
for size in 16 24 32 48 64 128 512; do
  cp "$work/icon-$size.png" "$icons/${size}x${size}.png"
done
cp "$work/icon-256.png" "$icons/128x128@2x.png"

rm -f "$icons/icon.icns"
png2icns "$icons/icon.icns" \
  "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" \
  "$work/icon-128.png" "$work/icon-256.png" "$work/icon-512.png" >/dev/null

convert "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-256.png" \
  "$icons/icon.ico"

# The window icon is the 32 px icon as bare RGBA bytes, row by row (32 * 32 * 4 = 4096).
convert "$icons/32x32.png" -depth 8 "rgba:$icons/window-icon.rgba"

# Tray template: only the alpha carries the shape; every pixel's colour is pure black, as a
# template image is tinted by the desktop.
rsvg-convert --width 33 --height 36 --format png "$src/tray.svg" -o "$work/tray-raw.png"
convert "$work/tray-raw.png" -channel RGB -evaluate set 0 +channel -strip \
  -define png:exclude-chunks=date,time,gAMA,cHRM,bKGD -define png:compression-level=9 \
  "PNG32:$icons/tray-template.png"

# Page pictures at twice their display size.
render "$src/hero.svg" 472 472 "$work/hero.png"
cwebp -quiet -q 86 -m 6 -alpha_q 90 -metadata none "$work/hero.png" -o "$assets/tervo-hero.webp"
render "$src/app-icon.svg" 60 60 "$assets/app-icon.png"

# Sanity checks on the sizes that other code relies on.
[ "$(stat -c %s "$icons/window-icon.rgba")" -eq 4096 ] || {
  echo "artwork: window-icon.rgba is not 4096 bytes" >&2
  exit 1
}
[ "$(identify -format '%wx%h' "$icons/tray-template.png")" = 33x36 ] || {
  echo "artwork: tray-template.png is not 33 x 36" >&2
  exit 1
}

echo "artwork: wrote icons/ and ui/src/assets/ pictures"
