# The test wrappers' common part (sourced by with-desktop and with-keyring, POSIX sh):
#
# - A wrapper started as root runs its whole session as the test user (a normal account that
#   is made on first use), as an operator runs the program: without root the web engine's
#   sandbox is on, and the session bus, the keyring and the files belong to one user.
# - A session lives in a private folder whose HOME and XDG folders it exports; its end kills
#   the processes that run in it (also those the session bus started, such as the desktop
#   portals), unmounts what they mounted there (the document portal's FUSE mount) and removes
#   the folder. The end never fails a run: the wrapper's exit status stays the command's.

test_user=${DOVREL_TEST_USER:-dovrel-test}

# Makes the test user unless it exists (several wrappers may start at once).
ensure_test_user() {
  id -u "$test_user" >/dev/null 2>&1 && return 0
  flock /run/dovrel-test-user.lock sh -c 'id -u "$1" >/dev/null 2>&1 ||
    useradd --no-create-home --shell /usr/sbin/nologin --comment "Dovrel tests" "$1"' \
    sh "$test_user"
}

# Lets the test user reach PATH: search permission (an ACL entry) on each folder above it that
# it cannot search now, such as a checkout inside a 0700 temporary folder.
grant_search() {
  d=$1
  [ -d "$d" ] || d=$(dirname "$d")
  while :; do
    if ! setpriv --reuid="$test_user" --regid="$test_user" --clear-groups test -x "$d"; then
      setfacl -m "u:$test_user:x" "$d"
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d")
  done
}

# Runs a command as the test user (only as root), in an environment that names that user and
# with a temporary folder of its own; returns the command's status.
as_test_user() {
  ensure_test_user
  # What the session reaches: the wrappers' folder, the working folder, every path that the
  # command names (the test program, a script), the artifacts folder, which it writes.
  for p in "$support_dir" "$(pwd)" "$@"; do
    case $p in /*) if [ -e "$p" ]; then grant_search "$p"; fi ;; esac
  done
  if [ -n "${DOVREL_ARTIFACTS:-}" ]; then
    mkdir -p "$DOVREL_ARTIFACTS"
    chown -R "$test_user:" "$DOVREL_ARTIFACTS"
    grant_search "$DOVREL_ARTIFACTS"
  fi
  # Files of the build that it reads or writes though only root may (DOVREL_TEST_OWNS, separated
  # by spaces: the tests' release key, the install manifest): they become the test user's.
  for f in ${DOVREL_TEST_OWNS:-}; do
    [ -e "$f" ] || : >"$f"
    chown "$test_user:" "$f"
  done
  # The document portal mounts with FUSE, as any user of a desktop may; a container's device
  # may be root's only.
  if [ -c /dev/fuse ] &&
     ! setpriv --reuid="$test_user" --regid="$test_user" --clear-groups test -w /dev/fuse; then
    setfacl -m "u:$test_user:rw" /dev/fuse
  fi
  user_tmp=$(mktemp -d "${TMPDIR:-/tmp}/dovrel-user.XXXXXX")
  chown "$test_user:" "$user_tmp"
  grant_search "$user_tmp"
  as_status=0
  env TMPDIR="$user_tmp" USER="$test_user" LOGNAME="$test_user" \
    setpriv --reuid="$test_user" --regid="$test_user" --init-groups -- "$@" || as_status=$?
  remove_tree "$user_tmp"
  return $as_status
}

# Runs the rest of the wrapper as the test user when it was started as root: calls exit.
become_test_user() {
  if [ "$(id -u)" = 0 ]; then
    st=0
    as_test_user "$@" || st=$?
    exit $st
  fi
}

# Unmounts every mount below FOLDER (the deepest first) and removes FOLDER; warns, never fails.
remove_tree() {
  awk -v d="$1/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo 2>/dev/null | sort -r |
    while read -r m; do
      m=$(printf '%b' "$m")  # mountinfo writes a space as \040
      fusermount3 -u -z "$m" 2>/dev/null || fusermount -u -z "$m" 2>/dev/null ||
        umount -l "$m" 2>/dev/null || echo "bağlama kaldırılamadı: $m" >&2
    done
  rm -rf "$1" 2>/dev/null || echo "klasör silinemedi: $1" >&2
}

# Makes a session's private folder (prefix NAME) with HOME and XDG folders, and exports them;
# the folder is $session_root.
begin_session() {
  session_root=$(mktemp -d "${TMPDIR:-/tmp}/dovrel-$1.XXXXXX")
  for d in home runtime data config cache; do mkdir -m 0700 "$session_root/$d"; done
  export HOME="$session_root/home" XDG_RUNTIME_DIR="$session_root/runtime" \
    XDG_DATA_HOME="$session_root/data" XDG_CONFIG_HOME="$session_root/config" \
    XDG_CACHE_HOME="$session_root/cache"
  trap 'end_session $?' EXIT
  trap 'exit 130' INT TERM
}

# The session's processes: those started with its runtime folder, but this shell.
session_pids() {
  grep -lzxF "XDG_RUNTIME_DIR=$session_root/runtime" /proc/[0-9]*/environ 2>/dev/null |
    sed -n 's,^/proc/\([0-9]*\)/environ$,\1,p' | grep -vx "$$" || true
}

# The EXIT trap: ends the session's processes (a second later by force), removes its folder,
# and exits with STATUS.
end_session() {
  set +e
  trap - EXIT
  pids=$(session_pids)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null
    i=0
    while [ $i -lt 10 ] && [ -n "$(session_pids)" ]; do sleep 0.1; i=$((i + 1)); done
    pids=$(session_pids)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  fi
  wait 2>/dev/null
  remove_tree "$session_root"
  exit "$1"
}
