#!/usr/bin/env bash
# The bases as the board reads them: tosses the sample bags with the built
# gleaner, then has a real DOS emulator (dosbox, headless) COPY every file
# below the root through its DOS path (C:\NEWS\COMP\LANG\C, upper case,
# backslashes) into an output directory, and compares the bytes with what
# gleaner wrote. This proves the 8.3 names against DOS itself, not only
# against our own model of it.
# With --groups it checks GROUPS.LST instead: one line per base created, each
# naming its newsgroup and the DOS path that the board reads.
# Usage: dosbox_test.sh GLEANER SAMPLES_DIR [--groups]
# Exit status 77 (skipped) when dosbox is missing or cannot run here.
set -uo pipefail
(($# == 2 || $# == 3)) || {
  echo "usage: dosbox_test.sh GLEANER SAMPLES_DIR [--groups]" >&2
  exit 2
}
gleaner=$(realpath "$1") samples=$(realpath "$2") mode=${3:-}

dosbox=$(command -v dosbox)
if [[ -z $dosbox && $mode != --groups ]]; then
  echo "dosbox is not installed (tools/install-deps installs it where it can): skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bbs/NEWS" "$tmp/bags" "$tmp/out" "$tmp/home"
cat >"$tmp/dosbox.conf" <<'EOF'
[sdl]
fullscreen=false
output=surface
[dosbox]
memsize=16
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
tandy=off
[sblaster]
sbtype=none
[gus]
gus=false
[midi]
mpu401=none
mididevice=none
[serial]
serial1=disabled
serial2=disabled
[dos]
xms=false
ems=false
umb=false
EOF

# run_dos: runs D:\RUN.BAT with the board as C: and the output directory as
# D:, without a display or sound; the batch file ends with EXIT.
run_dos() {
  (cd "$tmp" && HOME="$tmp/home" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 120 "$dosbox" -conf "$tmp/dosbox.conf" -c "mount c $tmp/bbs" \
    -c "mount d $tmp/out" -c 'D:\RUN.BAT' >"$tmp/dosbox.log" 2>&1)
}

# Can dosbox run here at all?
if [[ $mode != --groups ]]; then
  printf '@echo off\r\necho ok> D:\\OK.TXT\r\nexit\r\n' >"$tmp/out/RUN.BAT"
  if ! run_dos || [[ ! -e $tmp/out/OK.TXT && ! -e $tmp/out/ok.txt ]]; then
    echo "dosbox cannot run here (see its output below): skipped"
    sed 's/^/    /' "$tmp/dosbox.log"
    exit 77
  fi
  rm -f "$tmp/out/"*
fi

cp "$samples"/*.bag "$tmp/bags/"
if ! (cd "$tmp/bbs" && "$gleaner" ../bags NEWS n >"$tmp/toss.log" 2>&1); then
  echo "FAIL: gleaner could not toss the samples:" >&2
  cat "$tmp/toss.log" >&2
  exit 1
fi

# What the board reads below the root: every message file and its index
# (NAME and NAME.ndx), and the list of bases when there is one.
mapfile -t files < <(cd "$tmp/bbs" && find NEWS -type f -name '*.ndx' |
  while read -r ndx; do
    [[ -f ${ndx%.ndx} ]] && printf '%s\n%s\n' "${ndx%.ndx}" "$ndx"
  done
  [[ -f NEWS/GROUPS.LST ]] && echo NEWS/GROUPS.LST
  true)
dos_path() {
  local p=${1^^}
  printf 'C:\\%s\n' "${p//\//\\}"
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [[ $mode == --groups ]]; then
  list=$tmp/bbs/NEWS/GROUPS.LST
  [[ -f $list ]] || {
    echo "FAIL: gleaner wrote no NEWS/GROUPS.LST" >&2
    exit 1
  }
  # Lines end in CR LF; fields are separated by single blanks.
  if grep -qv $'\r$' "$list"; then fail "GROUPS.LST has a line not ended by CR LF"; fi
  if grep -Evq $'^[^ ]+ [^ ]+ [0-9]{4}-[0-9]{2}-[0-9]{2}\r$' "$list"; then
    fail "GROUPS.LST has a line that is not 'NEWSGROUP DOSPATH YYYY-MM-DD':"
    cat -A "$list" >&2
  fi
  # One line per base: the first group of each article's Newsgroups header.
  # (The header line is trimmed of blanks and a CR first, as gleaner does.)
  want_groups=$(sed -n 's/[ \r]*$//; s/^Newsgroups: \([^,]*\).*/\1/p' "$samples"/*.bag |
    LC_ALL=C sort -u)
  got_groups=$(cut -d' ' -f1 "$list" | LC_ALL=C sort)
  [[ $want_groups == "$got_groups" ]] || {
    fail "the newsgroups of GROUPS.LST are not those of the samples, once each:"
    diff <(echo "$want_groups") <(echo "$got_groups") >&2
  }
  # Each DOS path names a message file that is there, as the board names it
  # (root included, upper case, backslashes).
  want_paths=$(for f in "${files[@]}"; do
    if [[ -e $tmp/bbs/$f.ndx ]]; then dos_path "$f" | cut -c4-; fi
  done | LC_ALL=C sort)
  got_paths=$(cut -d' ' -f2 "$list" | LC_ALL=C sort)
  [[ $want_paths == "$got_paths" ]] || {
    fail "the DOS paths of GROUPS.LST are not the message files of the bases:"
    diff <(echo "$want_paths") <(echo "$got_paths") >&2
  }
else
  # The batch file: COPY each file by its DOS path to D:\Fn.
  {
    printf '@echo off\r\n'
    for i in "${!files[@]}"; do
      printf 'copy %s D:\\F%d > NUL\r\n' "$(dos_path "${files[$i]}")" "$i"
    done
    printf 'exit\r\n'
  } >"$tmp/out/RUN.BAT"
  run_dos || fail "dosbox ended with status $?"
  ((${#files[@]} >= 12)) || fail "only ${#files[@]} base files below the root: the toss went wrong"
  for i in "${!files[@]}"; do
    f=${files[$i]}
    got=$tmp/out/F$i
    [[ -e $got ]] || got=$tmp/out/f$i
    if [[ ! -e $got ]]; then
      fail "DOS could not read $f as $(dos_path "$f")"
    elif ! cmp -s "$got" "$tmp/bbs/$f"; then
      fail "$f read as $(dos_path "$f") differs from what gleaner wrote"
    fi
  done
fi

if ((failures > 0)); then
  if [[ -e $tmp/dosbox.log ]]; then
    echo "dosbox output:" >&2
    sed 's/^/    /' "$tmp/dosbox.log" >&2
  fi
  exit 1
fi
if [[ $mode == --groups ]]; then
  echo "GROUPS.LST: one line per base, each naming its DOS path"
else
  echo "dosbox: ${#files[@]} files read through their DOS paths, all as gleaner wrote them"
fi
