#!/usr/bin/env bash
# Runs contrib/newsfeed as cron would, on zip archives of the sample bags made
# by zip(1), with the built programs. Checks that every sample article ends up
# in its base exactly once (the bases equal those of a direct toss); that a
# damaged archive or bag is set aside, reported, and the feed goes on to end
# with status 3; that files gleaner does not toss (batches not named .bag,
# bags in a folder) stop the feed loudly and are never unpacked over; that the
# lock, a bad root and a failing toss stop the feed before anything is lost;
# that uplink's fetch runs first and its post last, and its statuses are
# reported or stop the feed as documented (a stand-in uplink here; the real
# loop against a news server is tests/uplink/loop_test.sh); and that the
# shipped cron line and service run as shipped.
# Usage: newsfeed_test.sh NEWSFEED GLEANER ARCFEED MSGSCAN SAMPLES_DIR
# (NEWSFEED: the script as the build configured it.)
set -uo pipefail
(($# == 5)) || {
  echo "usage: newsfeed_test.sh NEWSFEED GLEANER ARCFEED MSGSCAN SAMPLES_DIR" >&2
  exit 2
}
# The cases run in directories of their own: every path is made absolute.
newsfeed=$(realpath "$1") gleaner=$(realpath "$2") arcfeed=$(realpath "$3")
msgscan=$(realpath "$4") samples=$(realpath "$5")
contrib=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../contrib")
export GLEANER=$gleaner ARCFEED=$arcfeed
unset NEWSFEED_BOARD NEWSFEED_ROOT NEWSFEED_INBOX NEWSFEED_BAGS NEWSFEED_LOG NEWSFEED_GLEANER_OPTS NEWSFEED_UPLINK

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
expect_status() { # what expected actual
  [[ $3 == "$2" ]] || fail "$1: status $3, expected $2"
}
expect_line() { # what file extended-regex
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
feed() { # runs newsfeed with the case's settings; its exit status in $status
  # A feed that loops forever fails the test instead of hanging it.
  timeout 300 "$newsfeed" -d bbs -r NEWS -i 'in/*.zip' -b bags -l feed.log >out.txt 2>err.txt
  status=$?
}

# The reference: both sample bags tossed directly, in name order.
mkdir -p "$tmp/ref/bags" "$tmp/ref/NEWS"
cp "$samples"/*.bag "$tmp/ref/bags/"
(cd "$tmp/ref" && "$gleaner" bags NEWS n >/dev/null 2>&1) || fail "reference toss failed"

# Same bases as the reference, byte for byte; gleaner's own files (lock,
# journal, history, list of bases) are not bases.
same_bases() {
  local what=$1 got=$2 a b
  a=$(cd "$tmp/ref/NEWS" && find . -type f ! -name 'GLEANER.*' ! -name 'HISTORY.*' ! -name 'GROUPS.LST' | LC_ALL=C sort)
  b=$(cd "$got" && find . -type f ! -name 'GLEANER.*' ! -name 'HISTORY.*' ! -name 'GROUPS.LST' | LC_ALL=C sort)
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

# --- A queue of three archives, the middle one damaged (cut short): it is
# set aside, reported, and the feed goes on with the next one.
setup
zip_of news0001.zip "$samples/news0001.bag"
zip_of news0002.zip "$samples/news0001.bag" "$samples/news0002.bag"
truncate -s $(($(stat -c %s in/news0002.zip) / 2)) in/news0002.zip
# Older than the minute in which a damaged archive may still be uploading.
touch -d '2 minutes ago' in/news0002.zip
zip_of news0003.zip "$samples/news0002.bag"

feed
expect_status "run over a damaged archive" 3 "$status"
[[ -e in/news0002.zip.bad ]] || fail "the damaged archive was not set aside as news0002.zip.bad"
[[ ! -e in/news0001.zip ]] || fail "news0001.zip was not fed"
[[ ! -e in/news0003.zip ]] || fail "news0003.zip, after the damaged archive, was not fed"
expect_line "damaged archive log" feed.log 'newsfeed: .*news0001\.zip: Summary: '
expect_line "damaged archive log" feed.log 'newsfeed: Error extracting .*news0002\.zip, archive kept as .*news0002\.zip\.bad$'
expect_line "damaged archive log" feed.log 'newsfeed: .*news0003\.zip: Summary: '
expect_line "damaged archive log" feed.log 'newsfeed: inbox done: 2 archives fed, something was set aside$'
expect_line "damaged archive standard error" err.txt '^newsfeed: Error extracting .*news0002\.zip, archive kept as .*\.bad$'
same_bases "after the queue" bbs/NEWS
[[ -z $(find bags -type f) ]] || fail "bags were left in the bag directory: $(find bags -type f)"
(cd bbs && "$msgscan" --check NEWS >check.txt) || fail "msgscan --check NEWS: $(cat bbs/check.txt)"

feed
expect_status "next run, nothing set aside" 0 "$status"
[[ -e in/news0002.zip.bad ]] || fail "the .bad archive did not stay set aside"
expect_line "next run log" feed.log 'newsfeed: inbox done: 0 archives fed$'
[[ ! -s err.txt ]] || fail "next run wrote to standard error: $(cat err.txt)"

# --- A bag without articles is set aside by gleaner (status 3), and the feed
# goes on. The stand-in gleaner does what gleaner does with such a bag when
# the real one still keeps it with status 1.
cat >"$tmp/gleaner-sets-aside" <<'EOF'
#!/usr/bin/env bash
out=$("$REAL_GLEANER" "$@")
status=$?
if ((status == 1)) && grep -q '^no articles found in .*, kept$' <<<"$out"; then
  while read -r bag; do
    mv "$bag" "$bag.bad" && printf '%s\n' "$bag: no articles, set aside as $bag.bad"
  done < <(sed -n 's/^no articles found in \(.*\), kept$/\1/p' <<<"$out")
  status=3
fi
grep -v '^no articles found in ' <<<"$out"
exit "$status"
EOF
chmod +x "$tmp/gleaner-sets-aside"
setup
printf 'not a batch\n' >stage/junk1.bag
(cd stage && zip -q -X ../in/news0001.zip junk1.bag)
zip_of news0002.zip "$samples/news0001.bag" "$samples/news0002.bag"
GLEANER=$tmp/gleaner-sets-aside REAL_GLEANER=$gleaner feed
expect_status "bag without articles" 3 "$status"
[[ ! -e in/news0002.zip ]] || fail "the feed did not go on after a bag was set aside"
compgen -G 'bags/junk1*.bad*' >/dev/null || fail "the bag without articles was not set aside"
expect_line "bag without articles log" feed.log 'newsfeed: .*news0001\.zip: .*junk1.*\.bad'
expect_line "bag without articles log" feed.log 'newsfeed: .*news0002\.zip: Summary: '
expect_line "bag without articles standard error" err.txt '^newsfeed: .*news0001\.zip: .*junk1.*\.bad'
same_bases "after a bag was set aside" bbs/NEWS

# A gleaner that says nothing but its summary and status 3 still gets a line.
cat >"$tmp/gleaner-3" <<'EOF'
#!/bin/sh
rm -f "$2"/*.bag
echo "Summary: 1 bag tossed"
exit 3
EOF
chmod +x "$tmp/gleaner-3"
setup
zip_of news0001.zip "$samples/news0001.bag"
zip_of news0002.zip "$samples/news0002.bag"
GLEANER=$tmp/gleaner-3 feed
expect_status "gleaner status 3 without a line" 3 "$status"
[[ ! -e in/news0002.zip ]] || fail "the feed did not go on after gleaner's status 3"
expect_line "gleaner status 3 standard error" err.txt '^newsfeed: .*news0001\.zip: gleaner ended with status 3$'

# --- arcfeed's status 3 with the archive kept under its name (the bag
# directory was at fault): it would be taken again, so the feed stops.
cat >"$tmp/arcfeed-keeps" <<'EOF'
#!/bin/sh
for archive in $1; do break; done
echo "pkunzip -o $archive $2"
echo "Error extracting $archive, archive kept"
exit 3
EOF
chmod +x "$tmp/arcfeed-keeps"
setup
zip_of news0001.zip "$samples/news0001.bag"
ARCFEED=$tmp/arcfeed-keeps feed
expect_status "archive kept by arcfeed" 3 "$status"
expect_line "archive kept by arcfeed" feed.log 'stopped: arcfeed ended with status 3: Error extracting .*news0001\.zip, archive kept$'
[[ $(grep -c '^pkunzip -o ' err.txt) == 1 ]] || fail "archive kept by arcfeed: taken more than once: $(cat err.txt)"

# --- Files gleaner does not toss: the feed fails loudly (status 65, one line
# naming them), and nothing more is unpacked over them.
# Each case: the archive's files (NAME=SAMPLE), the names the line gives.
many=$(for i in {01..12}; do printf 'b%s=news0001.bag ' "$i"; done)
cases=(
  "batch=news0001.bag batch1=news0002.bag|batch, batch1"
  "outgoing/x.bag=news0001.bag|outgoing/x.bag"
  "a.bag=news0001.bag README=news0002.bag|README"
  "${many% }|b01, b02, b03, b04, b05, b06, b07, b08, b09, b10, and 2 more"
)
for c in "${cases[@]}"; do
  files=${c%%|*} names=${c#*|}
  setup
  for f in $files; do
    mkdir -p "stage/$(dirname "${f%%=*}")"
    cp "$samples/${f#*=}" "stage/${f%%=*}"
  done
  (cd stage && zip -q -r -X ../in/news0001.zip .)
  zip_of news0002.zip "$samples/news0002.bag"
  what="archive of ${files:0:60}"
  feed
  expect_status "$what" 65 "$status"
  [[ ! -e in/news0001.zip ]] || fail "$what: the archive was not unpacked"
  [[ -e in/news0002.zip ]] || fail "$what: the next archive was unpacked over the files left"
  for f in $files; do
    [[ ${f%%=*} == a.bag ]] && continue # tossed
    [[ -e bags/${f%%=*} ]] || fail "$what: ${f%%=*} is gone from the bag directory"
  done
  [[ $(wc -l <err.txt) == 1 ]] || fail "$what: not one line on standard error: $(cat err.txt)"
  expect_line "$what" err.txt "^newsfeed: .*news0001\\.zip: gleaner does not toss $names in $tmp/case/bags \\(a batch must be named NAME\\.bag"
  expect_line "$what log" feed.log "stopped: .*news0001\\.zip: gleaner does not toss $names in "
done

# The next run stops again before anything is unpacked; once the batches are
# named .bag, the feed tosses them and goes on.
setup
cp "$samples/news0001.bag" stage/batch
cp "$samples/news0002.bag" stage/batch1
(cd stage && zip -q -X ../in/news0001.zip batch batch1)
zip_of news0002.zip "$samples/news0001.bag"
feed
expect_status "batches not named .bag" 65 "$status"
feed
expect_status "next run over files left" 65 "$status"
[[ -e in/news0002.zip ]] || fail "the next run unpacked an archive over the files left"
expect_line "next run over files left" err.txt "^newsfeed: left from an earlier run: gleaner does not toss batch, batch1 in "
mv bags/batch bags/batch.bag
mv bags/batch1 bags/batch1.bag
feed
expect_status "batches renamed" 0 "$status"
[[ ! -e in/news0002.zip ]] || fail "batches renamed: the next archive was not fed"
expect_line "batches renamed log" feed.log 'newsfeed: bags left from an earlier run: Summary: 2 bags tossed'
same_bases "batches renamed" bbs/NEWS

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

# --- A toss that fails otherwise stops the feed with gleaner's status: here
# another gleaner holds the root (75); the bag is kept and no further archive
# is unpacked over it.
setup
zip_of news0001.zip "$samples/news0001.bag"
zip_of news0002.zip "$samples/news0002.bag"
exec 8>bbs/NEWS/GLEANER.LCK
flock 8
feed
exec 8>&-
expect_status "failing toss" 75 "$status"
[[ -e in/news0002.zip ]] || fail "the feed went on after a failing toss"
[[ -e bags/news0001.bag ]] || fail "the bag of the failing toss was not kept"
expect_line "failing toss log" feed.log 'stopped: gleaner ended with status 75 on .*news0001\.zip'
expect_line "failing toss standard error" err.txt '^newsfeed: gleaner ended with status 75 on '
feed
expect_status "after the failing toss" 0 "$status"
same_bases "after the failing toss" bbs/NEWS

# --- uplink: fetch before the feed, post after it. The stand-in writes each
# call into calls.txt; a fetch delivers a bag of the samples; the status of
# each step comes from FETCH_STATUS and POST_STATUS.
cat >"$tmp/uplink" <<'EOF'
#!/usr/bin/env bash
[[ $1 == -c && -r $2 ]] || {
  echo "uplink: bad call: $*"
  exit 2
}
echo "$3" >>"$(dirname "$2")/calls.txt"
case $3 in
  fetch)
    status=${FETCH_STATUS:-0}
    bags=$(sed -n 's/^bags = //p' "$2")
    if [[ -n ${SAMPLE_BAG:-} ]] && ((status == 0 || status == 3 || status == 4)); then
      cp "$SAMPLE_BAG" "$bags/fetched.bag"
    fi
    ((status == 4)) && echo "uplink: 127.0.0.1:563: cannot connect: Connection refused"
    ((status == 5)) && echo "uplink: 127.0.0.1:563: the server refused the login of bbs: 481"
    ;;
  post)
    status=${POST_STATUS:-0}
    ((status == 7)) && echo "uplink: NEWS\\LOCAL\\TEST message 4 (local.test) refused by 127.0.0.1:563: 441 no"
    ((status == 75)) && echo "uplink: another run holds the root"
    ;;
esac
echo "Summary: stand-in $3"
exit "$status"
EOF
chmod +x "$tmp/uplink"
uplink_case() { # what fetch-status post-status expected-status expected-calls [newsfeed options...]
  local what=$1 fs=$2 ps=$3 want=$4 calls=$5
  shift 5
  setup
  printf '[board]\nbags = %s\n' "$tmp/case/bags" >uplink.conf
  zip_of news0001.zip "$samples/news0002.bag"
  FETCH_STATUS=$fs POST_STATUS=$ps UPLINK=$tmp/uplink SAMPLE_BAG=$samples/news0001.bag \
    timeout 300 "$newsfeed" -d bbs -r NEWS -i 'in/*.zip' -b bags -l feed.log "$@" >out.txt 2>err.txt
  status=$?
  expect_status "$what" "$want" "$status"
  [[ $(paste -sd' ' calls.txt 2>/dev/null) == "$calls" ]] ||
    fail "$what: uplink was called for '$(paste -sd' ' calls.txt 2>/dev/null)', expected '$calls'"
}
uplink_case "the whole loop" 0 0 0 "fetch post" -u uplink.conf
same_bases "the whole loop" bbs/NEWS
expect_line "the whole loop" feed.log 'uplink fetch: Summary: stand-in fetch$'
expect_line "the whole loop" feed.log 'bags fetched or left from an earlier run: Summary: '
expect_line "the whole loop" feed.log 'uplink post: Summary: stand-in post$'
uplink_case "the server cannot be reached" 4 0 3 "fetch post" -u uplink.conf
same_bases "the server cannot be reached" bbs/NEWS
expect_line "the server cannot be reached" err.txt '^newsfeed: uplink fetch: 127.0.0.1:563: cannot connect'
uplink_case "a message refused" 0 7 3 "fetch post" -u uplink.conf
expect_line "a message refused" err.txt '^newsfeed: uplink post: NEWS.LOCAL.TEST message 4 .* 441 no$'
uplink_case "the login refused" 5 0 5 "fetch" -u uplink.conf
expect_line "the login refused" err.txt '^newsfeed: uplink fetch ended with status 5: uplink: .*481'
[[ -e in/news0001.zip ]] || fail "the login refused: the feed went on"
uplink_case "another run holds the root" 0 75 0 "fetch post" -u uplink.conf
expect_line "another run holds the root" feed.log 'uplink post: .*left for the next run$'
uplink_case "no fetch" 0 0 0 "post" -u uplink.conf -F
uplink_case "no post" 0 0 0 "fetch" -u uplink.conf -P
uplink_case "without -u" 0 0 0 ""
NEWSFEED_UPLINK=uplink.conf uplink_case "NEWSFEED_UPLINK" 0 0 0 "fetch post"
setup
printf '[board]\nbags = /elsewhere\n' >uplink.conf
"$newsfeed" -d bbs -r NEWS -i 'in/*.zip' -b bags -u uplink.conf >out.txt 2>err.txt
expect_status "uplink fetching elsewhere" 2 "$?"
expect_line "uplink fetching elsewhere" err.txt 'uplink fetches into /elsewhere .*not into the bag directory'

# --- The shipped cron line and service, run as shipped with their paths
# moved into the case's directory: they pass --cp437, so an encoded subject
# is stored in code page 437 ("Grüße": 81 E1 for ü and ß).
utf8_bag() {
  printf '%s\n' 'Path: x!not-for-mail' 'From: a@example.org' 'Newsgroups: misc.test' \
    'Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=' 'Message-ID: <cp437@example.org>' \
    'Date: Tue, 15 Feb 1994 10:22:33 GMT' '' 'Text.' >stage/utf8.bag
  (cd stage && zip -q -X ../in/news0001.zip utf8.bag)
}
moved() { # the shipped paths, moved into the case
  sed -e "s|/usr/share/gleaner/newsfeed|$newsfeed|" -e "s|/srv/bbs|$tmp/case/bbs|" \
    -e "s|/var/spool/news/|$tmp/case/|g" -e "s|/var/log/bbs/|$tmp/case/|" \
    -e "s|/etc/uplink.conf|$tmp/case/uplink.conf|"
}
# uplink as the shipped lines call it: the stand-in, fetching nothing.
export UPLINK=$tmp/uplink SAMPLE_BAG=
uplink_conf() { printf '[board]\nbags = %s\n' "$tmp/case/bags" >uplink.conf; }
stored_cp437() {
  LC_ALL=C grep -qaF "$(printf 'Gr\201\341e')" bbs/NEWS/misc/test || fail "$1: the subject was not stored in code page 437"
}
setup
utf8_bag
uplink_conf
line=$(grep -v '^#' "$contrib/newsfeed.cron" | grep . | sed -E 's/^([^[:space:]]+[[:space:]]+){6}//' | moved)
sh -c "$line" >out.txt 2>err.txt
expect_status "the cron line" 0 "$?"
expect_line "the cron line's log" newsfeed.log 'inbox done: 1 archives fed$'
stored_cp437 "the cron line"
[[ $(paste -sd' ' calls.txt 2>/dev/null) == "fetch post" ]] || fail "the cron line does not run the whole loop"

setup
utf8_bag
uplink_conf
env=()
while IFS= read -r e; do env+=("$e"); done < <(sed -n 's/^Environment=//p' "$contrib/newsfeed.service" | moved)
exec_start=$(sed -n 's/^ExecStart=//p' "$contrib/newsfeed.service" | moved)
env "${env[@]}" "$exec_start" >out.txt 2>err.txt
expect_status "the service" 0 "$?"
expect_line "the service's output" out.txt 'inbox done: 1 archives fed$'
stored_cp437 "the service"
[[ $(paste -sd' ' calls.txt 2>/dev/null) == "fetch post" ]] || fail "the service does not run the whole loop"

# --- Usage and version.
"$newsfeed" --help >out.txt 2>err.txt
expect_status "--help" 0 "$?"
expect_line "--help" out.txt '^usage: newsfeed '
"$newsfeed" -x >out.txt 2>err.txt
expect_status "unknown option" 2 "$?"
"$newsfeed" --version >out.txt 2>err.txt
expect_status "--version" 0 "$?"
version=$("$gleaner" --version)
[[ $(cat out.txt) == "newsfeed ${version#gleaner }" ]] ||
  fail "--version printed '$(cat out.txt)', expected 'newsfeed ${version#gleaner }'"
"$contrib/newsfeed" --version >out.txt 2>err.txt
expect_status "--version of the unconfigured source copy" 1 "$?"
expect_line "--version of the unconfigured source copy" err.txt 'version is unknown'

if ((failures > 0)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "newsfeed: all cases passed"
