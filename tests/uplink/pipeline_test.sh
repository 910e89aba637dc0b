#!/usr/bin/env bash
# The whole pipeline as a sysop runs it with a fetcher of Debian's: articles
# fed to a news server on loopback (inn2, newsserver.sh, a login required),
# fetched as rnews batches by suck, named .bag, packed into a zip, fed by
# contrib/newsfeed (arcfeed, then gleaner), and every article found in its
# own base once with msgscan.
# Usage: pipeline_test.sh HERE NEWSFEED GLEANER ARCFEED MSGSCAN
set -uo pipefail
(($# == 5)) || {
  echo "usage: pipeline_test.sh HERE NEWSFEED GLEANER ARCFEED MSGSCAN" >&2
  exit 2
}
here=$(realpath "$1") newsfeed=$(realpath "$2")
export GLEANER ARCFEED
GLEANER=$(realpath "$3") ARCFEED=$(realpath "$4")
msgscan=$(realpath "$5")
unset NEWSFEED_BOARD NEWSFEED_ROOT NEWSFEED_INBOX NEWSFEED_BAGS NEWSFEED_LOG NEWSFEED_GLEANER_OPTS

for tool in suck zip python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed: skipped"
    exit 77
  fi
done

tmp=$(mktemp -d)
server=$tmp/server
cleanup() {
  bash "$here/newsserver.sh" stop "$server"
  rm -rf "$tmp"
}
trap cleanup EXIT
bash "$here/newsserver.sh" start "$server"
rc=$?
((rc == 77)) && exit 77
((rc == 0)) || exit 1
# shellcheck source=/dev/null
. "$server/server.env"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Three groups, fed by TAKETHIS to innd.
declare -A counts=([local.test]=25 [comp.lang.c]=9 [local.other]=4)
declare -A prefixes=([local.test]=lt [comp.lang.c]=clc [local.other]=lo)
for g in "${!counts[@]}"; do
  python3 "$here/nntpfeed.py" "$FEED_PORT" --group "$g" --count "${counts[$g]}" \
    --prefix "${prefixes[$g]}" >/dev/null || exit 1
done

# suck as a sysop runs it: a sucknewsrc with the groups, rnews batches of
# about 4 KB (batch, batch1, ...), the login on the command line.
mkdir -p "$tmp/suck" "$tmp/inbox" "$tmp/bags" "$tmp/bbs/NEWS"
for g in "${!counts[@]}"; do echo "$g -100"; done >"$tmp/suck/sucknewsrc"
(cd "$tmp/suck" && suck 127.0.0.1 -N "$PLAIN_PORT" -U "$SERVER_USER" -P "$SERVER_PASSWORD" -br batch -r 4000 \
  -c -q -dt "$tmp/suck" -dd "$tmp/suck" -dm "$tmp/suck/msgs") >"$tmp/suck.log" 2>&1 ||
  {
    fail "suck failed: $(cat "$tmp/suck.log")"
    exit 1
  }
# gleaner takes *.bag: the batches are renamed before they are packed.
n=0
for b in "$tmp"/suck/batch*; do
  n=$((n + 1))
  mv "$b" "$tmp/suck/news$n.bag"
done
((n >= 2)) || fail "suck wrote $n batches, expected several"
(cd "$tmp/suck" && zip -q "$tmp/inbox/news0001.zip" ./*.bag) || fail "zip failed"

"$newsfeed" -d "$tmp/bbs" -r NEWS -i "$tmp/inbox/*.zip" -b "$tmp/bags" >"$tmp/feed.log" 2>&1
status=$?
((status == 0)) || fail "newsfeed ended with status $status: $(cat "$tmp/feed.log")"
[[ -e $tmp/inbox/news0001.zip ]] && fail "the archive was not fed"

for g in "${!counts[@]}"; do
  base=$tmp/bbs/NEWS/${g//./\/}
  listing=$("$msgscan" "$base" 2>&1) || {
    fail "$g: msgscan $base failed: $listing"
    continue
  }
  for ((k = 1; k <= counts[$g]; k++)); do
    found=$(grep -c "Article $k of ${prefixes[$g]} " <<<"$listing")
    ((found == 1)) || fail "$g: article $k found $found times"
  done
  active=$(sed -n 's/.*active messages \([0-9]*\).*/\1/p' <<<"$listing")
  ((active == counts[$g])) || fail "$g: $active messages, expected ${counts[$g]}"
done
"$msgscan" --check "$tmp/bbs/NEWS" >"$tmp/check.log" 2>&1 || fail "unsound bases: $(cat "$tmp/check.log")"

if ((failures > 0)); then
  echo "pipeline: $failures failures"
  exit 1
fi
echo "pipeline: every article of ${#counts[@]} groups in its base once (suck, zip, newsfeed, gleaner)"
