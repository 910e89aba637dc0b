#!/usr/bin/env bash
# Installs the build into a temporary prefix and compares the files it left
# with the list of a release; the installed programs must run from there.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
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
share/doc/gleaner/LICENSE
share/doc/gleaner/README.md
share/gleaner/newsfeed
share/gleaner/newsfeed.cron
share/gleaner/newsfeed.service
share/gleaner/newsfeed.timer
share/man/man1/arcfeed.1
share/man/man1/gleaner.1
share/man/man1/msgscan.1
share/man/man1/uplink.1
share/man/man5/msgbase.5
share/man/man5/uplink.conf.5
LIST
)
actual=$(cd "$prefix" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [[ $actual != "$expected" ]]; then
  echo "FAIL: installed files differ from the release list (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

fail=0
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
