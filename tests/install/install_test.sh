#!/usr/bin/env bash
# Installs the build into a temporary prefix and compares the files it left
# with the list of a release and with the README's table of them; the
# installed programs must run from there.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
  cat "$prefix.log"
  rm -f "$prefix.log"
  echo "FAIL: cmake --install failed" >&2
  exit 1
}
rm -f "$prefix.log"

expected=$(sort <<'LIST'
bin/arcfeed
bin/gleaner
bin/msgscan
bin/uplink
lib/gleaner/gleaner-cp437.so
share/doc/gleaner/README.md
share/doc/gleaner/copyright
share/gleaner/newsfeed
share/gleaner/newsfeed.cron
share/gleaner/newsfeed.service
share/gleaner/newsfeed.timer
share/man/man1/arcfeed.1.gz
share/man/man1/gleaner.1.gz
share/man/man1/msgscan.1.gz
share/man/man1/uplink.1.gz
share/man/man5/msgbase.5.gz
share/man/man5/uplink.conf.5.gz
LIST
)
actual=$(cd "$prefix" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [[ $actual != "$expected" ]]; then
  echo "FAIL: installed files differ from the release list (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

# The README's table, "| `P/DIR/` | `NAME`, `NAME` |" rows after the line
# that introduces it, names the same files. (The backquotes are Markdown's.)
# shellcheck disable=SC2016
table=$(awk '/^`cmake --install build --prefix P` installs exactly these files:$/ { intro = 1; next }
  intro && /^\|/ { rows = 1; print; next }
  rows { exit }' "$source_dir/README.md" | sed -n 's/^| `P\/\([^`]*\)` | \(.*\) |$/\1 \2/p')
if [[ -z $table ]]; then
  echo "FAIL: README.md has no table of the installed files under its line" \
    "'\`cmake --install build --prefix P\` installs exactly these files:'" >&2
  exit 1
fi
# shellcheck disable=SC2016
readme=$(while read -r dir names; do
  grep -o '`[^`]*`' <<<"$names" | tr -d '`' | sed "s|^|$dir|"
done <<<"$table" | LC_ALL=C sort)
if [[ $actual != "$readme" ]]; then
  echo "FAIL: installed files differ from the README's table (< README, > installed):" >&2
  diff <(echo "$readme") <(echo "$actual") >&2 || true
  exit 1
fi

fail=0
# The man pages are gzip -9n: no file name or time in the header, best
# compression (bytes 3 to 8: flags 0, time 0, extra flags 2).
for page in "$prefix"/share/man/man*/*; do
  header=$(od -An -tx1 -j3 -N6 "$page" | tr -d ' \n')
  if [[ $header != 000000000002 ]]; then
    echo "FAIL: ${page#"$prefix"/} is not compressed with gzip -9n (header bytes 3-8: $header)" >&2
    fail=1
  fi
  if ! gzip -t "$page"; then
    echo "FAIL: ${page#"$prefix"/} is not a sound gzip file" >&2
    fail=1
  fi
done
if ! head -n1 "$prefix/share/doc/gleaner/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'; then
  echo "FAIL: share/doc/gleaner/copyright is not in the machine-readable format" >&2
  fail=1
fi
for f in bin/gleaner bin/arcfeed bin/msgscan bin/uplink share/gleaner/newsfeed; do
  if [[ ! -x $prefix/$f ]]; then
    echo "FAIL: $f is not executable" >&2
    fail=1
  fi
done
for p in gleaner arcfeed msgscan uplink; do
  if ! "$prefix/bin/$p" --help >/dev/null; then
    echo "FAIL: installed $p --help did not exit 0" >&2
    fail=1
  fi
done
if ! "$prefix/share/gleaner/newsfeed" --help >/dev/null; then
  echo "FAIL: installed newsfeed --help did not exit 0" >&2
  fail=1
fi
newsfeed_version=$("$prefix/share/gleaner/newsfeed" --version 2>&1) || true
gleaner_version=$("$prefix/bin/gleaner" --version 2>&1) || true
if [[ $newsfeed_version != "newsfeed ${gleaner_version#gleaner }" ]]; then
  echo "FAIL: installed newsfeed --version printed '$newsfeed_version' (gleaner: '$gleaner_version')" >&2
  fail=1
fi
# The installed gleaner finds its code page 437 module.
work=$(mktemp -d)
mkdir -p "$work/in" "$work/NEWS"
cp "$(dirname "$0")/../../samples/"*.bag "$work/in/"
if ! (cd "$work" && "$prefix/bin/gleaner" -q --cp437 in NEWS n >/dev/null); then
  echo "FAIL: installed gleaner --cp437 did not toss the samples" >&2
  fail=1
fi
rm -rf "$work"
((fail == 0)) && echo "install: $(wc -l <<<"$actual") files, as listed"
exit "$fail"
