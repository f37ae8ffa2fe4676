#!/usr/bin/env bash
# Brings the zstd 1.5.7 source into DEST (the build folder's dependency area)
# from Debian's source package, through a private apt state built from the
# Debian mirror this machine is already configured to use. apt checks the
# files against the signed release index; nothing is written outside DEST.
set -euo pipefail

dest=${1:?usage: fetch-zstd.sh DEST}
version=1.5.7
suite=trixie
src="$dest/zstd-$version"

if [ -f "$src/lib/zstd.h" ]; then
    exit 0
fi

mkdir -p "$dest"
state="$dest/apt-state"
rm -rf "$state"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/etc/preferences.d" "$state/download"

# The machine's Debian mirror: the first source entry that serves the
# installed release's main suite, in either sources format.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=""
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    found=$(awk -v want="$codename" '
        BEGIN { RS = ""; FS = "\n" }
        {
            uris = ""; suites = ""; types = ""; key = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^URIs:/)      { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                if ($i ~ /^Suites:/)    { suites = " " $i " "; sub(/^ Suites:/, "", suites) }
                if ($i ~ /^Types:/)     { types = $i }
                if ($i ~ /^Signed-By:/) { key = $i; sub(/^Signed-By:[ \t]*/, "", key) }
            }
            if (types ~ /deb/ && suites ~ (" " want " ")) { split(uris, u, " "); print u[1] " " key; exit }
        }' "$f")
    if [ -n "$found" ]; then
        mirror=${found%% *}
        k=${found#* }
        [ -n "$k" ] && [ "$k" != "$found" ] && [ -f "$k" ] && keyring=$k
        break
    fi
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk -v want="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($(i+1) == want) { print $i; exit } } }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
    echo "fetch-zstd: no Debian source entry for '$codename' found in /etc/apt" >&2
    exit 1
fi

echo "deb-src [signed-by=$keyring] $mirror $suite main" > "$state/etc/sources.list"
apt_opts=(
    -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Dir::Cache=$state/cache"
    -o "Dir::Etc::SourceList=$state/etc/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::Etc::PreferencesParts=$state/etc/preferences.d"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=1"
)
apt-get "${apt_opts[@]}" -qq update
# Any Debian revision of the 1.5.7 release will do: a point update of the
# suite replaces the older revision on the mirror.
package_version=$(apt-cache "${apt_opts[@]}" showsrc libzstd 2>/dev/null |
    awk -v want="$version" '$1 == "Version:" && index($2, want "+") == 1 { print $2 }' |
    sort -V | tail -n 1)
if [ -z "$package_version" ]; then
    echo "fetch-zstd: the $suite sources carry no zstd $version" >&2
    exit 1
fi
(cd "$state/download" && apt-get "${apt_opts[@]}" -qq source --download-only "libzstd=$package_version")

orig=$(ls "$state/download"/libzstd_*.orig.tar.*)
tmp="$dest/zstd-unpack.$$"
rm -rf "$tmp"
mkdir -p "$tmp"
tar -xf "$orig" -C "$tmp"
rm -rf "$src"
mv "$tmp/zstd-$version" "$src"
rm -rf "$tmp"
test -f "$src/lib/zstd.h"
