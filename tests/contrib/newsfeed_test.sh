#!/usr/bin/env bash
# Runs contrib/newsfeed as cron would, on zip archives of the sample bags made
# by zip(1), with the built programs. Checks that every sample article ends up
# in its base exactly once (the bases equal those of a direct toss), that a
# damaged archive in the middle of the queue is set aside and stops the feed
# with arcfeed's status, that the next run finishes the queue, and that the
# lock, a bad root and a failing toss stop the feed before anything is lost.
# Usage: newsfeed_test.sh NEWSFEED GLEANER ARCFEED MSGSCAN SAMPLES_DIR
set -uo pipefail
(($# == 5)) || {
  echo "usage: newsfeed_test.sh NEWSFEED GLEANER ARCFEED MSGSCAN SAMPLES_DIR" >&2
  exit 2
}
# The cases run in directories of their own: every path is made absolute.
newsfeed=$(realpath "$1") gleaner=$(realpath "$2") arcfeed=$(realpath "$3")
msgscan=$(realpath "$4") samples=$(realpath "$5")
export GLEANER=$gleaner ARCFEED=$arcfeed
unset NEWSFEED_BOARD NEWSFEED_ROOT NEWSFEED_INBOX NEWSFEED_BAGS NEWSFEED_LOG NEWSFEED_GLEANER_OPTS

if ! command -v zip >/dev/null; then
  echo "zip is not installed: skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_status() {  # what expected actual
  [[ $3 == "$2" ]] || fail "$1: status $3, expected $2"
}
expect_line() {  # what file extended-regex
  grep -Eq -- "$3" "$2" || {
    fail "$1: no line matching '$3' in:"
    sed 's/^/    /' "$2" >&2
  }
}

# A fresh board with an empty root NEWS, an inbox and a bag directory.
setup() {
  rm -rf "$tmp/case"
  mkdir -p "$tmp/case/bbs/NEWS" "$tmp/case/in" "$tmp/case/bags" "$tmp/case/stage"
  cd "$tmp/case" || exit 1
}
# zip_of ARCHIVE BAG...: a zip of copies of the sample bags.
zip_of() {
  local archive=$1
  shift
  rm -rf stage/*
  cp "$@" stage/
  (cd stage && zip -q -X "../in/$archive" ./*)
}
status=0
feed() {  # runs newsfeed with the case's settings; its exit status in $status
  "$newsfeed" -d bbs -r NEWS -i 'in/*.zip' -b bags -l feed.log >out.txt 2>err.txt
  status=$?
}

# The reference: both sample bags tossed directly, in name order.
mkdir -p "$tmp/ref/bags" "$tmp/ref/NEWS"
cp "$samples"/*.bag "$tmp/ref/bags/"
(cd "$tmp/ref" && "$gleaner" bags NEWS n >/dev/null 2>&1) || fail "reference toss failed"

# Same bases as the reference, byte for byte; gleaner's own files (lock,
# history, list of bases) are not bases.
same_bases() {
  local what=$1 got=$2 a b
  a=$(cd "$tmp/ref/NEWS" && find . -type f ! -name '*.LCK' ! -name 'HISTORY.*' ! -name 'GROUPS.LST' | LC_ALL=C sort)
  b=$(cd "$got" && find . -type f ! -name '*.LCK' ! -name 'HISTORY.*' ! -name 'GROUPS.LST' | LC_ALL=C sort)
  if [[ $a != "$b" ]]; then
    fail "$what: the files of the bases differ from a direct toss:"
    diff <(echo "$a") <(echo "$b") >&2
    return
  fi
  local f
  while read -r f; do
    cmp -s "$tmp/ref/NEWS/$f" "$got/$f" || fail "$what: $f differs from a direct toss"
  done <<<"$a"
}

# --- A queue of three archives, the middle one damaged (cut short).
setup
zip_of news0001.zip "$samples/news0001.bag"
zip_of news0002.zip "$samples/news0001.bag" "$samples/news0002.bag"
truncate -s $(($(stat -c %s in/news0002.zip) / 2)) in/news0002.zip
# Older than the minute in which a damaged archive may still be uploading.
touch -d '2 minutes ago' in/news0002.zip
zip_of news0003.zip "$samples/news0002.bag"

feed
expect_status "first run over a damaged archive" 3 "$status"
[[ -e in/news0002.zip.bad ]] || fail "the damaged archive was not set aside as news0002.zip.bad"
[[ ! -e in/news0001.zip ]] || fail "news0001.zip was not fed"
[[ -e in/news0003.zip ]] || fail "news0003.zip was taken although the feed stopped before it"
expect_line "first run log" feed.log 'newsfeed: .*news0001\.zip: Summary: '
expect_line "first run log" feed.log 'newsfeed: stopped: arcfeed ended with status 3: .*news0002\.zip'
expect_line "first run standard error" err.txt '^newsfeed: arcfeed ended with status 3'

feed
expect_status "second run" 0 "$status"
[[ ! -e in/news0003.zip ]] || fail "news0003.zip was not fed by the second run"
[[ -e in/news0002.zip.bad ]] || fail "the .bad archive did not stay set aside"
expect_line "second run log" feed.log 'newsfeed: .*news0003\.zip: Summary: '
expect_line "second run log" feed.log 'newsfeed: inbox done: 1 archives fed$'
[[ ! -s err.txt ]] || fail "second run wrote to standard error: $(cat err.txt)"
[[ -z $(find bags -type f) ]] || fail "bags were left in the bag directory: $(find bags -type f)"
same_bases "after the queue" bbs/NEWS
(cd bbs && "$msgscan" --check NEWS >check.txt) || fail "msgscan --check NEWS: $(cat bbs/check.txt)"

# --- Another feed holds the lock: nothing is taken.
setup
zip_of news0001.zip "$samples/news0001.bag"
exec 8<bags
flock 8
feed
expect_status "locked feed" 75 "$status"
exec 8<&-
[[ -e in/news0001.zip ]] || fail "a locked feed took an archive"
expect_line "locked feed log" feed.log 'another feed is running'

# --- Roots gleaner cannot use are refused before any archive is taken.
for bad in "$tmp/case/bbs/NEWS" NEWSROOT9 nosuch NEWS/comp; do
  setup
  zip_of news0001.zip "$samples/news0001.bag"
  "$newsfeed" -d bbs -r "$bad" -i 'in/*.zip' -b bags >out.txt 2>err.txt
  expect_status "root '$bad'" 2 "$?"
  [[ -e in/news0001.zip ]] || fail "root '$bad': an archive was taken"
  [[ -s err.txt ]] || fail "root '$bad': no message on standard error"
done

# --- A toss that fails stops the feed with gleaner's status: a bag in which
# no article is found is kept (status 1), and no further archive is unpacked
# over it.
setup
printf 'not a batch\n' >stage/empty.bag
(cd stage && zip -q -X ../in/news0001.zip empty.bag)
zip_of news0002.zip "$samples/news0001.bag"
feed
expect_status "failing toss" 1 "$status"
[[ -e in/news0002.zip ]] || fail "the feed went on after a failing toss"
[[ -e bags/empty.bag ]] || fail "the bag of the failing toss was not kept"
expect_line "failing toss log" feed.log 'stopped: gleaner ended with status 1 on .*news0001\.zip'

# --- Usage.
"$newsfeed" --help >out.txt 2>err.txt
expect_status "--help" 0 "$?"
expect_line "--help" out.txt '^usage: newsfeed '
"$newsfeed" -x >out.txt 2>err.txt
expect_status "unknown option" 2 "$?"

if ((failures > 0)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "newsfeed: all cases passed"
