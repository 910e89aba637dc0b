#!/usr/bin/env bash
# uplink fetch against Debian's suck, side by side on the same articles from
# the same news server on loopback (inn2, tests/uplink/newsserver.sh): the
# wall time and peak resident memory of each, and uplink's peak for a
# tenth of the articles (memory must not grow with their number).
#
#   bench/uplink_vs_suck.sh UPLINK [ARTICLES]     (default 20000)
#
# Both fetch over a plain connection with the same login (TLS costs both
# the same and would measure GnuTLS, not the fetchers); each writes rnews
# batches, uplink's with its state flushed crash-safely.
set -euo pipefail
uplink=$(realpath "${1:?usage: uplink_vs_suck.sh UPLINK [ARTICLES]}")
n=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/uplink
for tool in suck python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    echo "$tool is not installed: no benchmark"
    exit 77
  }
done

tmp=$(mktemp -d)
trap 'bash "$harness/newsserver.sh" stop "$tmp/server"; rm -rf "$tmp"' EXIT
bash "$harness/newsserver.sh" start "$tmp/server"
# shellcheck source=/dev/null
. "$tmp/server/server.env"
small=$((n / 10))
echo "feeding $n articles to local.big and $small to local.other ..."
python3 "$harness/nntpfeed.py" "$FEED_PORT" --group local.big --count "$n" --prefix big --body-lines 30 >/dev/null
python3 "$harness/nntpfeed.py" "$FEED_PORT" --group local.other --count "$small" --prefix small \
  --body-lines 30 >/dev/null

# Runs uplink on GROUP into a fresh board; prints "seconds peak-KB articles".
run_uplink() {
  local group=$1 count=$2 dir=$tmp/uplink-$1
  mkdir -p "$dir/bbs/NEWS" "$dir/bags"
  cat >"$dir/uplink.conf" <<CONF
[server]
host = 127.0.0.1
port = $PLAIN_PORT
tls = no
user = $SERVER_USER
password = $SERVER_PASSWORD
[groups]
carry = $group
[board]
dir = $dir/bbs
root = NEWS
bags = $dir/bags
[limits]
new-group-articles = $count
articles-per-group = $count
CONF
  chmod 600 "$dir/uplink.conf"
  /usr/bin/time -f "%e %M" -o "$dir/time" "$uplink" -c "$dir/uplink.conf" fetch >"$dir/log" 2>&1
  echo "$(cat "$dir/time") $(cat "$dir"/bags/*.bag | grep -c '^#! rnews ')"
}

run_suck() {
  local group=$1 count=$2 dir=$tmp/suck-$1
  mkdir -p "$dir/msgs"
  echo "$group -$count" >"$dir/sucknewsrc"
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$dir/time" suck 127.0.0.1 -N "$PLAIN_PORT" -U "$SERVER_USER" \
    -P "$SERVER_PASSWORD" -br batch -c -q -dt "$dir" -dd "$dir" -dm "$dir/msgs" >"$dir/log" 2>&1)
  echo "$(cat "$dir/time") $(cat "$dir"/batch* | grep -c '^#! rnews ')"
}

read -r s_time s_rss s_n <<<"$(run_suck local.big "$n")"
read -r u_time u_rss u_n <<<"$(run_uplink local.big "$n")"
read -r us_time us_rss us_n <<<"$(run_uplink local.other "$small")"
printf '%-28s %10s %10s %12s\n' "fetch" "articles" "seconds" "peak RSS KB"
printf '%-28s %10s %10s %12s\n' "suck" "$s_n" "$s_time" "$s_rss"
printf '%-28s %10s %10s %12s\n' "uplink fetch" "$u_n" "$u_time" "$u_rss"
printf '%-28s %10s %10s %12s\n' "uplink fetch (a tenth)" "$us_n" "$us_time" "$us_rss"
ok=1
((u_n == n && s_n == n)) || {
  echo "FAIL: not every article was fetched"
  ok=0
}
awk -v u="$u_time" -v s="$s_time" 'BEGIN { exit !(u <= s) }' || {
  echo "FAIL: uplink was slower than suck"
  ok=0
}
# Flat: ten times the articles may not take more than 2 MB more.
((u_rss <= us_rss + 2048)) || {
  echo "FAIL: uplink's memory grew with the articles ($us_rss KB for $us_n, $u_rss KB for $u_n)"
  ok=0
}
((ok)) && echo "uplink: at least as fast as suck, memory flat"
((ok))
