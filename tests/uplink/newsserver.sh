#!/usr/bin/env bash
# A private news server for the tests: Debian's inn2 on 127.0.0.1 only, in a
# directory of its own, with a test certificate and a login.
#
#   newsserver.sh start DIR     set up and start; prints nothing on success
#   newsserver.sh stop DIR      stop it and remove nothing
# Articles are fed to it with nntpfeed.py (beside this script) on FEED_PORT.
#
# After start, DIR/server.env holds shell assignments for the tests:
# FEED_PORT (innd, for feeding), PLAIN_PORT (reading; STARTTLS offered),
# TLS_PORT (reading over TLS from the first byte), OTHER_HOST_PORT (TLS
# with a certificate made for news.example.org), CA_FILE (the test CA),
# SERVER_USER and SERVER_PASSWORD (the login), SERVER_GROUPS (the groups
# that take posts; local.noposts is there too and takes none).
# Status 77 with one line saying why when inn2 or its TLS cannot be had.
set -uo pipefail

INN=/usr/lib/news/bin
skip() {
  echo "news server not available: $*"
  exit 77
}
fail() {
  echo "news server: $*" >&2
  exit 1
}

# A free port on 127.0.0.1, from the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something listens on 127.0.0.1:$1 (a generous deadline).
wait_port() {
  local i
  for ((i = 0; i < 600; i++)); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start() {
  local dir=$1
  [[ -x $INN/innd && -x $INN/nnrpd ]] || skip "inn2 is not installed ($INN/innd)"
  command -v certtool >/dev/null || skip "certtool (gnutls-bin) is not installed"
  command -v openssl >/dev/null || skip "openssl is not installed (password hash)"
  # innd runs as the news user; as root it switches to that user itself.
  local me
  me=$(id -un)
  if [[ $me != root && $me != news ]]; then
    skip "innd runs only as root or as the news user, not as $me"
  fi
  mkdir -p "$dir" || fail "cannot create $dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir"/{etc,db,spool/articles,spool/incoming/bad,spool/outgoing,spool/archive,overview,log,run,tmp,filter,http} ||
    fail "cannot create the server's directories in $dir"

  local feed plain tls other
  feed=$(free_port) && plain=$(free_port) && tls=$(free_port) && other=$(free_port) || fail "no free port"

  # The test CA and a certificate for 127.0.0.1 and localhost, signed by it.
  (
    cd "$dir/etc" || exit 1
    certtool --generate-privkey --outfile ca.key --key-type=ecdsa >/dev/null 2>&1 &&
      printf 'cn = "uplink test CA"\nca\ncert_signing_key\nexpiration_days = 30\n' >ca.tmpl &&
      certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem >/dev/null 2>&1 &&
      certtool --generate-privkey --outfile key.pem --key-type=ecdsa >/dev/null 2>&1 &&
      printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nexpiration_days = 30\n' >srv.tmpl &&
      certtool --generate-certificate --load-privkey key.pem --load-ca-certificate ca.pem \
        --load-ca-privkey ca.key --template srv.tmpl --outfile cert.pem >/dev/null 2>&1 &&
      # A certificate for another host, from the same CA.
      certtool --generate-privkey --outfile other-key.pem --key-type=ecdsa >/dev/null 2>&1 &&
      printf 'cn = "news.example.org"\ndns_name = "news.example.org"\ntls_www_server\nexpiration_days = 30\n' >other.tmpl &&
      certtool --generate-certificate --load-privkey other-key.pem --load-ca-certificate ca.pem \
        --load-ca-privkey ca.key --template other.tmpl --outfile other-cert.pem >/dev/null 2>&1
  ) || skip "certtool could not make the test certificates"

  local hash
  hash=$(openssl passwd -6 -salt uplinktest 'sesame-42') || fail "openssl passwd failed"
  printf 'reader:%s\n' "$hash" >"$dir/etc/passwd"

  local g groups="local.test local.other local.big comp.lang.c alt.test.empty"
  : >"$dir/db/active"
  : >"$dir/db/newsgroups"
  for g in control control.cancel junk $groups; do
    printf '%s 0000000000 0000000001 y\n' "$g" >>"$dir/db/active"
    printf '%s\tThe %s group.\n' "$g" "$g" >>"$dir/db/newsgroups"
  done
  # A group fed by peers that takes no posts from readers.
  printf 'local.noposts 0000000000 0000000001 n\n' >>"$dir/db/active"
  printf 'local.noposts\tNo posting here.\n' >>"$dir/db/newsgroups"
  : >"$dir/db/active.times"

  cat >"$dir/etc/inn.conf" <<CONF
mta:                "/bin/true"
organization:       "uplink tests"
ovmethod:           tradindexed
hismethod:          hisv6
pathhost:           uplinktest
pathnews:           /usr/lib/news
domain:             test.invalid
fromhost:           test.invalid
server:             127.0.0.1
port:               $feed
bindaddress:        127.0.0.1
enableoverview:     true
extraoverviewadvertised: [ ]
wireformat:         true
storeonxref:        true
useoverchan:        false
artcutoff:          0
maxartsize:         10000000
localmaxartsize:    10000000
maxconnections:     50
noreader:           true
readerswhenstopped: false
nnrpdcheckart:      true
nnrpdflags:         ""
nnrpdloadlimit:     0
clienttimeout:      600
initialtimeout:     60
docancels:          none
verifygroups:       false
wanttrash:          false
remembertrash:      true
logartsize:         false
logstatus:          false
logipaddr:          true
doinnwatch:         false
docnfsstat:         false
status:             0
timer:              0
addinjectiondate:   true
addinjectionpostinghost: false
checkincludedtext:  false
spoolfirst:         false
nnrpdpostport:      $feed
mergetogroups:      false
xrefslave:          false
pgpverify:          false
tlscafile:          $dir/etc/ca.pem
tlscertfile:        $dir/etc/cert.pem
tlskeyfile:         $dir/etc/key.pem
pathbin:            /usr/lib/news/bin
pathcontrol:        /usr/lib/news/bin/control
pathfilter:         $dir/filter
pathetc:            $dir/etc
pathdb:             $dir/db
pathrun:            $dir/run
pathlog:            $dir/log
pathhttp:           $dir/http
pathtmp:            $dir/tmp
pathspool:          $dir/spool
patharticles:       $dir/spool/articles
pathoverview:       $dir/overview
pathoutgoing:       $dir/spool/outgoing
pathincoming:       $dir/spool/incoming
patharchive:        $dir/spool/archive
CONF
  cat >"$dir/etc/storage.conf" <<'CONF'
method tradspool {
  newsgroups: *
  class: 0
}
CONF
  cat >"$dir/etc/newsfeeds" <<'CONF'
ME:*::
CONF
  cat >"$dir/etc/incoming.conf" <<'CONF'
peer ME {
  hostname: "localhost, 127.0.0.1"
}
CONF
  cat >"$dir/etc/readers.conf" <<CONF
auth "login" {
  hosts: "*"
  auth: "ckpasswd -f $dir/etc/passwd"
}
access "readers" {
  users: "reader"
  newsgroups: "*"
  access: RPA
}
CONF
  printf '*:A:never:never:never\n' >"$dir/etc/expire.ctl"
  : >"$dir/etc/moderators"
  : >"$dir/etc/distrib.pats"
  : >"$dir/etc/control.ctl"
  : >"$dir/etc/control.ctl.local"
  : >"$dir/etc/localgroups"
  : >"$dir/etc/nocem.ctl"
  cp /etc/news/innfeed.conf /etc/news/innwatch.ctl "$dir/etc/" 2>/dev/null
  : >"$dir/etc/motd.nnrpd"

  if [[ $me == root ]]; then
    chown -R news:news "$dir" || fail "cannot give $dir to the news user"
    chmod 755 "$dir"
    # The news user must reach the directory (a test's temporary directory is 0700).
    local up=$dir
    while up=$(dirname "$up") && [[ $up != / ]]; do
      setpriv --reuid=news --regid=news --clear-groups test -x "$up" 2>/dev/null || chmod o+x "$up" ||
        fail "the news user cannot reach $dir"
    done
  fi
  local -a as_news=(env "INNCONF=$dir/etc/inn.conf")
  if [[ $me == root ]]; then
    as_news=(setpriv --reuid=news --regid=news --init-groups env "INNCONF=$dir/etc/inn.conf" HOME="$dir")
  fi
  : >"$dir/db/history"
  [[ $me == root ]] && chown news:news "$dir/db/history"
  "${as_news[@]}" "$INN/makedbz" -i -o -f "$dir/db/history" >"$dir/log/makedbz.log" 2>&1 ||
    fail "makedbz failed: $(cat "$dir/log/makedbz.log")"

  # innd as root binds its port and then runs as news; its standard output
  # and errors go to its log.
  INNCONF="$dir/etc/inn.conf" "$INN/innd" -P "$feed" >"$dir/log/innd.out" 2>&1 ||
    fail "innd did not start: $(cat "$dir/log/innd.out" "$dir/log/news.err" 2>/dev/null)"
  wait_port "$feed" || fail "innd does not listen on 127.0.0.1:$feed: $(cat "$dir/log/innd.out" "$dir/log/news.err" 2>/dev/null)"

  # Readers: nnrpd as a daemon on its own ports, plain (STARTTLS offered)
  # and TLS from the first byte.
  INNCONF="$dir/etc/inn.conf" "$INN/nnrpd" -D -b 127.0.0.1 -p "$plain" >"$dir/log/nnrpd-plain.out" 2>&1 ||
    fail "nnrpd did not start: $(cat "$dir/log/nnrpd-plain.out")"
  INNCONF="$dir/etc/inn.conf" "$INN/nnrpd" -D -S -b 127.0.0.1 -p "$tls" >"$dir/log/nnrpd-tls.out" 2>&1 ||
    skip "nnrpd cannot serve TLS: $(cat "$dir/log/nnrpd-tls.out")"
  # A reader that shows a certificate made for another host.
  sed -e "s|^tlscertfile:.*|tlscertfile: $dir/etc/other-cert.pem|" \
    -e "s|^tlskeyfile:.*|tlskeyfile: $dir/etc/other-key.pem|" "$dir/etc/inn.conf" >"$dir/etc/inn-other.conf"
  INNCONF="$dir/etc/inn-other.conf" "$INN/nnrpd" -D -S -b 127.0.0.1 -p "$other" >"$dir/log/nnrpd-other.out" 2>&1 ||
    skip "nnrpd cannot serve TLS: $(cat "$dir/log/nnrpd-other.out")"
  wait_port "$plain" || fail "nnrpd does not listen on 127.0.0.1:$plain"
  wait_port "$tls" || skip "nnrpd does not listen for TLS on 127.0.0.1:$tls"
  wait_port "$other" || skip "nnrpd does not listen for TLS on 127.0.0.1:$other"

  cat >"$dir/server.env" <<ENV
FEED_PORT=$feed
PLAIN_PORT=$plain
TLS_PORT=$tls
OTHER_HOST_PORT=$other
CA_FILE=$dir/etc/ca.pem
SERVER_USER=reader
SERVER_PASSWORD=sesame-42
SERVER_GROUPS="$groups"
ENV
}

stop() {
  local dir=$1
  [[ -f $dir/etc/inn.conf ]] || return 0
  INNCONF="$dir/etc/inn.conf" "$INN/ctlinnd" -s -t 20 throttle "tests done" >/dev/null 2>&1
  INNCONF="$dir/etc/inn.conf" "$INN/ctlinnd" -s -t 20 shutdown "tests done" >/dev/null 2>&1
  local f pid
  for f in "$dir"/run/*.pid; do
    [[ -f $f ]] || continue
    pid=$(cat "$f")
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
  done
  return 0
}

case ${1:-} in
  start) start "${2:?DIR}" ;;
  stop) stop "${2:?DIR}" ;;
  *)
    echo "usage: newsserver.sh start|stop DIR" >&2
    exit 2
    ;;
esac
