#!/usr/bin/env bash
# Builds the Debian package of a build directory with cpack and checks it:
# its control fields, its dependencies, its copyright file and compressed man
# pages (with lintian when it is installed, else by its file list). Then, as
# root on a machine without a gleaner package, installs it with apt-get as a
# sysop would, runs the installed programs on the samples, removes it and
# checks that the programs are gone; elsewhere that half is skipped (77).
# Usage: package_test.sh BUILD_DIR SAMPLES_DIR
set -uo pipefail
(($# == 2)) || {
  echo "usage: package_test.sh BUILD_DIR SAMPLES_DIR" >&2
  exit 2
}
build=$(realpath "$1") samples=$(realpath "$2")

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

# Debian policy: the copyright file in the machine-readable format, man pages
# compressed with gzip -9n.
copyright=$tmp/root/usr/share/doc/gleaner/copyright
if [[ ! -f $copyright ]]; then
  fail "no /usr/share/doc/gleaner/copyright"
elif [[ $(head -n1 "$copyright") != 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]]; then
  fail "/usr/share/doc/gleaner/copyright is not in the machine-readable format"
elif ! grep -q '^License: Expat$' "$copyright"; then
  fail "/usr/share/doc/gleaner/copyright does not give the MIT (Expat) licence"
fi
pages=$(cd "$tmp/root" && find usr/share/man -type f | LC_ALL=C sort)
expected_pages=$(printf '%s\n' usr/share/man/man1/{arcfeed,gleaner,msgscan,uplink}.1.gz usr/share/man/man5/{msgbase,uplink.conf}.5.gz)
[[ $pages == "$expected_pages" ]] || fail "the man pages are not the six, compressed: $pages"
for page in $pages; do
  header=$(od -An -tx1 -j3 -N6 "$tmp/root/$page" | tr -d ' \n')
  [[ $header == 000000000002 ]] || fail "$page is not compressed with gzip -9n (header bytes 3-8: $header)"
done
if command -v lintian >/dev/null; then
  # Only lintian's findings on these points count here.
  lintian --display-level '>=pedantic' --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
  findings=$(grep -E '^[EWIPX]: gleaner[^:]*: [a-z0-9-]*(copyright|dep5|license|manual-page|manpage)' "$tmp/lintian.log")
  [[ -z $findings ]] || fail "lintian on the copyright file and the man pages: $findings"
  echo "package test: lintian finds nothing on the copyright file and the man pages"
else
  echo "package test: lintian is not installed; the copyright file and the man pages checked by the package's file list"
fi

# The half that installs needs root and a machine whose own gleaner package
# is not touched.
if [[ $(id -u) -ne 0 ]]; then
  if ((failures > 0)); then
    echo "package test: $failures failures" >&2
    exit 1
  fi
  echo "package test: $(basename "$deb") built and checked; installing needs root (apt-get install): skipped"
  exit 77
fi
if dpkg-query -W -f='${Status}' gleaner 2>/dev/null | grep -q "install ok installed"; then
  if ((failures > 0)); then
    echo "package test: $failures failures" >&2
    exit 1
  fi
  echo "package test: $(basename "$deb") built and checked; a gleaner package is installed on this machine, not touched: skipped"
  exit 77
fi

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
uplink --help >/dev/null 2>&1 || fail "installed uplink --help failed"
/usr/share/gleaner/newsfeed --help >/dev/null 2>&1 || fail "installed newsfeed --help failed"
for page in man1/gleaner.1 man1/arcfeed.1 man1/msgscan.1 man1/uplink.1 man5/msgbase.5 man5/uplink.conf.5; do
  [[ -f /usr/share/man/$page.gz ]] || fail "man page $page.gz not installed"
done
[[ -f /usr/share/doc/gleaner/copyright ]] || fail "/usr/share/doc/gleaner/copyright not installed"
out=$(/usr/share/gleaner/newsfeed --version 2>&1)
[[ $out == "newsfeed $version" ]] || fail "newsfeed --version printed '$out'"

# Remove it: the programs are gone.
if ! apt-get remove -y -q gleaner >"$tmp/remove.log" 2>&1; then
  cat "$tmp/remove.log" >&2
  fail "apt-get remove gleaner failed"
fi
installed=0
for p in gleaner arcfeed msgscan uplink; do
  [[ ! -e /usr/bin/$p ]] || fail "/usr/bin/$p is still there after apt-get remove"
done
[[ ! -e /usr/share/gleaner ]] || fail "/usr/share/gleaner is still there after apt-get remove"

if ((failures > 0)); then
  echo "package test: $failures failures" >&2
  exit 1
fi
echo "package test: $(basename "$deb") built, installed, run on the samples and removed"
