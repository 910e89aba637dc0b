#!/usr/bin/env bash
# Builds the Debian package of a build directory with cpack, installs it with
# apt-get as a sysop would, runs the installed programs on the samples, then
# removes it and checks that the programs are gone. Needs root: run by
# tools/test only then.
# Usage: package_test.sh BUILD_DIR SAMPLES_DIR
set -uo pipefail
(($# == 2)) || {
  echo "usage: package_test.sh BUILD_DIR SAMPLES_DIR" >&2
  exit 2
}
build=$(realpath "$1") samples=$(realpath "$2")

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root (apt-get install): skipped"
  exit 77
fi
if dpkg-query -W -f='${Status}' gleaner 2>/dev/null | grep -q "install ok installed"; then
  echo "package test: a gleaner package is installed on this machine; not touched: skipped"
  exit 77
fi

tmp=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then apt-get remove -y -q gleaner >/dev/null 2>&1; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Build the package.
rm -f "$build"/gleaner_*.deb
if ! (cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/gleaner_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || {
  echo "FAIL: cpack made no $deb:" >&2
  ls "$build"/*.deb >&2
  exit 1
}

# Its control fields: section, maintainer, and a dependency on the package of
# every shared library the programs link.
[[ $(dpkg-deb -f "$deb" Section) == news ]] || fail "Section is not news"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer"
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no Description"
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$tmp/root"
# The package that owns a library file; with merged /usr the file may be
# registered under its /lib or its /usr/lib name.
owner() {
  local p
  [[ -n $1 ]] || return
  for p in "$1" "$(realpath "$1")" "/usr$1" "${1#/usr}"; do
    dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1 | grep . && return
  done
}
for bin in "$tmp"/root/usr/bin/*; do
  # The libraries the program names itself (not those they pull in), each
  # found where the loader finds it.
  libs=$(ldd "$bin")
  while read -r name; do
    lib=$(sed -n -e "s|^[[:space:]]*$name => \(/[^ ]*\) .*|\1|p" \
      -e "s|^[[:space:]]*\(/[^ ]*/$name\) .*|\1|p" <<<"$libs")
    pkg=$(owner "$lib")
    [[ -n $pkg ]] || {
      fail "$(basename "$bin") links $name, which no package owns"
      continue
    }
    [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] ||
      fail "$(basename "$bin") links $name of $pkg, but Depends is: $depends"
  done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# Install it as a sysop would.
SECONDS=0
if ! apt-get install -y -q "$deb" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: apt-get install $deb failed" >&2
  exit 1
fi
installed=1
echo "package test: installed in ${SECONDS}s"

# The installed programs, from PATH, on the samples.
out=$(gleaner --version 2>&1)
[[ $out == "gleaner $version" ]] || fail "gleaner --version printed '$out'"
mkdir -p "$tmp/bbs/NEWS" "$tmp/bags"
cp "$samples"/*.bag "$tmp/bags/"
(cd "$tmp/bbs" && gleaner ../bags NEWS y >"$tmp/toss.log" 2>&1) ||
  fail "installed gleaner failed to toss the samples: $(cat "$tmp/toss.log")"
[[ -z $(find "$tmp/bags" -name '*.bag') ]] || fail "the tossed bags were not deleted"
(cd "$tmp/bbs" && msgscan --check NEWS >"$tmp/check.log" 2>&1) ||
  fail "installed msgscan --check failed: $(cat "$tmp/check.log")"
grep -q '^checked 6 bases, 9 messages: all sound$' "$tmp/check.log" ||
  fail "msgscan --check did not find the 6 bases of the samples: $(cat "$tmp/check.log")"
arcfeed --help >/dev/null 2>&1 || fail "installed arcfeed --help failed"
/usr/share/gleaner/newsfeed --help >/dev/null 2>&1 || fail "installed newsfeed --help failed"
for page in man1/gleaner.1 man1/arcfeed.1 man1/msgscan.1 man5/msgbase.5; do
  [[ -f /usr/share/man/$page || -f /usr/share/man/$page.gz ]] || fail "man page $page not installed"
done

# Remove it: the programs are gone.
if ! apt-get remove -y -q gleaner >"$tmp/remove.log" 2>&1; then
  cat "$tmp/remove.log" >&2
  fail "apt-get remove gleaner failed"
fi
installed=0
for p in gleaner arcfeed msgscan; do
  [[ ! -e /usr/bin/$p ]] || fail "/usr/bin/$p is still there after apt-get remove"
done
[[ ! -e /usr/share/gleaner ]] || fail "/usr/share/gleaner is still there after apt-get remove"

if ((failures > 0)); then
  echo "package test: $failures failures" >&2
  exit 1
fi
echo "package test: $(basename "$deb") built, installed, run on the samples and removed"
