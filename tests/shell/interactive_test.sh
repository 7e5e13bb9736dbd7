#!/usr/bin/env bash
# gpib-shell in a real terminal: a tmux session of its own types commands,
# recalls the last one with the up arrow, presses Ctrl-C at the prompt and
# during a long read, leaves with quit and with Ctrl-D, and reads the screen.
# Usage: interactive_test.sh SHELL EDITS   (EDITS: ON when built with libedit)
set -uo pipefail
shell=$1
edits=${2:-OFF}

if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed (Debian package tmux); no terminal test"
  exit 77
fi
if [ "$edits" != ON ]; then
  echo "SKIP: gpib-shell was built without libedit: its terminal keeps no history to test"
  exit 77
fi

# A private server on a private socket: nothing of a user's tmux is touched.
tmp=$(mktemp -d /tmp/gu-shell-tty.XXXXXX)
export TMUX_TMPDIR=$tmp HOME=$tmp
unset TMUX
t() { tmux -L gu-shell -f /dev/null "$@"; }
session=shell
cleanup() {
  t kill-session -t "$session" 2>/dev/null
  t kill-session -t long 2>/dev/null
  t kill-server 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# -J joins the lines that the pane wrapped, so a text is found wherever it falls.
screen() { t capture-pane -p -J -t "$session" 2>/dev/null; }
type_line() { t send-keys -t "$session" -l "$1"; t send-keys -t "$session" Enter; }
# Waits (at most 10 s) until the screen holds at least n lines with text.
wait_for() {
  local text=$1 n=${2:-1}
  for _ in $(seq 100); do
    [ "$(screen | grep -cF -- "$text")" -ge "$n" ] && return 0
    sleep 0.1
  done
  echo "FAIL: after 10 s the screen does not show \"$text\" $n time(s); it shows:"
  screen
  exit 1
}

# Waits (at most 10 s) until the screen's last line with text is the
# prompt: the line editor is reading again, so keys typed now are kept.
wait_prompt() {
  local prompt=$1
  for _ in $(seq 100); do
    # A Ctrl-C that came after the read had stopped shows as ^C before it.
    case "$(screen | sed '/^ *$/d' | tail -n 1)" in "$prompt"* | "^C$prompt"*) return 0 ;; esac
    sleep 0.1
  done
  echo "FAIL: after 10 s the screen does not end in the prompt \"$prompt\"; it shows:"
  screen
  exit 1
}

t new-session -d -s "$session" -x 100 -y 30 "$shell k:lab" || { echo "FAIL: tmux cannot start a session"; exit 1; }
wait_for "help lists the commands"
wait_for "gpib>"

t send-keys -t "$session" -l "dev 12"
t send-keys -t "$session" Enter
wait_for "gpib 12>"
t send-keys -t "$session" -l "q *IDN?"
t send-keys -t "$session" Enter
wait_for "GUSIM,MESSAGE INSTRUMENT,0,1.0\n  (31 bytes, END)"

# The up arrow brings the last command back; Enter runs it again.
t send-keys -t "$session" Up
t send-keys -t "$session" Enter
wait_for "GUSIM,MESSAGE INSTRUMENT,0,1.0\n  (31 bytes, END)" 2
wait_for "gpib 12> q *IDN?" 2

# A typing error is refused on screen and the shell goes on.
t send-keys -t "$session" -l "dev 31"
t send-keys -t "$session" Enter
wait_for "dev: expected an address PA[,SA], each 0 to 30, got \"31\""

# Ctrl-C at the prompt drops the half-typed line: the device stays 12.
t send-keys -t "$session" -l "dev 9 # half typed"
t send-keys -t "$session" C-c
sleep 0.2
type_line "spoll   # a comment after the command"
wait_for "12: 0x"
if screen | grep -qF "gpib 9>"; then echo "FAIL: Ctrl-C did not drop the line"; screen; exit 1; fi

t send-keys -t "$session" -l "quit"
t send-keys -t "$session" Enter
left=
for _ in $(seq 100); do
  t has-session -t "$session" 2>/dev/null || { left=1; break; }
  sleep 0.1
done
if [ -z "$left" ]; then
  echo "FAIL: the shell did not leave within 10 s of quit; the screen shows:"
  screen
  exit 1
fi

# Ctrl-C during a 64 MiB read stops it, shows what came and the shell goes
# on; Ctrl-D leaves, with exit code 1 as a command failed.
session=long
t new-session -d -s "$session" -x 100 -y 30 "$shell k:lab; echo shell-exit=\$?; sleep 30" ||
  { echo "FAIL: tmux cannot start a session"; exit 1; }
wait_for "gpib>"
type_line "dev 12"
# One Ctrl-C a try, once the read runs. A Ctrl-C that reaches the terminal
# before the line editor has taken the Enter flushes it, so the read never
# starts; the cursor leaves the typed line once the line is taken. The
# terminal also drops its pending output at a Ctrl-C, so none is sent while
# the answer prints. A read that ended before the Ctrl-C is tried again.
stopped=0
for _ in $(seq 5); do
  t send-keys -R -t "$session"
  t clear-history -t "$session"
  type_line "w BLOCK? 67108864"
  wait_for "bytes written"
  type_line "r"
  for _ in $(seq 100); do
    [ "$(t display-message -p -t "$session" '#{cursor_x}')" = 0 ] && break
    sleep 0.1
  done
  sleep 0.01
  t send-keys -t "$session" C-c
  for _ in $(seq 100); do
    sleep 0.1
    screen | grep -qF "r: stopped by Ctrl-C" && { stopped=1; break; }
    screen | grep -qF "bytes, END)" && break
  done
  [ "$stopped" = 1 ] && break
done
[ "$stopped" = 1 ] || { echo "FAIL: no read of five was stopped by Ctrl-C; the screen shows:"; screen; exit 1; }
wait_for "bytes, then stopped)"
wait_prompt "gpib 12>"
type_line "q *IDN?"
wait_for "GUSIM,MESSAGE INSTRUMENT,0,1.0\n  (31 bytes, END)"
t send-keys -t "$session" C-d
wait_for "shell-exit=1"
echo "PASS: typed, recalled with the up arrow, Ctrl-C at the prompt and in a read, quit, Ctrl-D"
