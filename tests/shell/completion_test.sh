#!/usr/bin/env bash
# The bash completion of orbelune, sourced as bash-completion would: what
# COMPREPLY holds for a few command lines; and every option and command that
# `orbelune --help` lists is completed and is in the manual page.
# Usage: completion_test.sh COMPLETION_FILE ORBELUNE MANUAL_PAGE
set -uo pipefail
completion=$(realpath "$1") program=$(realpath "$2") manual=$(realpath "$3")
# shellcheck source=/dev/null
source "$completion"

failed=0
work=$(mktemp -d /tmp/orbelune-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mnt" "$work/media"
touch "$work/drive.img" "$work/media/other.img"
cd "$work" || exit 1

# The words offered for the line whose last word is being completed:
# sorted, on one line.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orbelune orbelune "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local expected=$1
  shift
  local got
  got=$(offered "$@")
  if [[ $got != "$expected" ]]; then
    echo "for '$*': expected [$expected], got [$got]" >&2
    failed=1
  fi
}

check "save set status stop" orbelune s
check "media mnt mount" orbelune m
check "--json" orbelune status ""
check "--force" orbelune defrag ""
check "max-vram" orbelune set m
check "off on" orbelune set big-buffer ""
check "" orbelune set max-vram ""
check "" orbelune stop ""
check "drive.img" orbelune save d
check "drive.img media mnt" orbelune --image ""
check "media/other.img" orbelune --load media/
check "any gpu" orbelune --device-type ""
check "off relatime strict" orbelune --atime ""
check "" orbelune --size ""
check "--load --lock-memory" orbelune --lo
check "mnt" orbelune --size 1G mn
check "media mnt" orbelune --lock-memory --device-type any ""
check "0 1h 30s 5m" orbelune --save-every ""
check "1 16 2 4 8" orbelune --threads ""

# The program's own list is the reference: nothing it lists may be missing.
help=$("$program" --help)
options=$(offered orbelune --)
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  [[ $option == --json || $option == --force ]] && continue # arguments of commands
  if ! grep -qw -- "$option" <<<"$options"; then
    echo "'$option' is in orbelune --help but not completed" >&2
    failed=1
  fi
  if ! grep -qF -- "${option//-/\\-}" "$manual"; then
    echo "'$option' is in orbelune --help but not in the manual page" >&2
    failed=1
  fi
done
commands=$(sed -n '/^Commands/,/^$/p' <<<"$help" | grep -oE '^  [a-z]+(, [a-z]+)?' | tr -d ',')
[[ -n $commands ]] || { echo "no commands found in orbelune --help" >&2; failed=1; }
for command in $commands; do
  if ! grep -qw -- "$command" <<<"$(offered orbelune "")"; then
    echo "command '$command' is in orbelune --help but not completed" >&2
    failed=1
  fi
  if ! grep -qE "^\.(B|BI|BR) .*\b$command\b" "$manual"; then
    echo "command '$command' is in orbelune --help but not in the manual page" >&2
    failed=1
  fi
done
exit $failed
