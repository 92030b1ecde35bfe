#!/bin/bash
# The sleep hook: before sleep and after wake it sends each drive's control
# socket the matching command, with XDG_RUNTIME_DIR naming the socket's
# directory; a drive that fails to answer is reported and sleep goes on.
# Usage: sleep_hook_test.sh HOOK
set -euo pipefail
hook=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two drives' sockets (only their being sockets matters), and a program
# that logs what it was asked and fails for the second drive.
mkdir "$work/a" "$work/b"
for d in a b; do
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
    "$work/$d/orbelune.sock"
done
cat >"$work/orbelune" <<'PROGRAM'
#!/bin/sh
echo "$1 $XDG_RUNTIME_DIR" >>"${XDG_RUNTIME_DIR%/*}/log"
[ "${XDG_RUNTIME_DIR##*/}" = a ]
PROGRAM
chmod +x "$work/orbelune"
export ORBELUNE=$work/orbelune
export ORBELUNE_SLEEP_SOCKETS="$work/a/orbelune.sock $work/b/orbelune.sock $work/none/orbelune.sock"

fail() {
  echo "sleep_hook_test: $*" >&2
  exit 1
}

sh "$hook" pre suspend 2>"$work/err" || fail "pre exited $?"
sh "$hook" post suspend 2>>"$work/err" || fail "post exited $?"
sh "$hook" something-else 2>>"$work/err" || fail "an unknown stage exited $?"
expected="sleep $work/a
sleep $work/b
wake $work/a
wake $work/b"
[[ $(cat "$work/log") == "$expected" ]] || fail "asked: $(cat "$work/log")"
[[ $(grep -c "drive at $work/b answered" "$work/err") == 2 ]] || fail "stderr: $(cat "$work/err")"
echo "sleep hook: ok"
