#!/bin/sh
# Makes the Wine prefix WINEPREFIX ready for WINEARCH (both from the environment,
# as cmake/WinePrefix.cmake sets them for a build tree):
#
#   wine-prefix.sh [--server]
#
# --server first starts the prefix's wineserver as a persistent one, which the
# tests share so that each does not pay for a server start; stop it with
# wineserver -k.
#
# Wine cannot use a prefix made for the other architecture (it stops with
# "WINEARCH set to win32 but '...' is a 64-bit installation"). Such a prefix,
# left by hand or by an older script, holds nothing of ours, so it is removed and
# made afresh, with a line saying so. When Wine fails, what it printed is shown.
set -u
prog=wine-prefix.sh
: "${WINEPREFIX:?$prog: WINEPREFIX is not set}" "${WINEARCH:?$prog: WINEARCH is not set}"

server=0
case "${1:-}" in
  --server) server=1 ;;
  "") ;;
  *) echo "usage: $prog [--server]" >&2; exit 2 ;;
esac

# Wine notes the architecture on a line of its own in each registry file.
if [ -f "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg"; then
  made_for=$(sed -n 's/^#arch=//p' "$WINEPREFIX/system.reg" | head -n 1)
  echo "$prog: $WINEPREFIX was made for ${made_for:-another architecture}, not $WINEARCH: making it afresh" >&2
  wineserver -k >/dev/null 2>&1
  rm -rf -- "$WINEPREFIX"
fi

# The server needs the prefix folder to exist; the first wine call fills it.
mkdir -p -- "$WINEPREFIX" || exit 1
log=$WINEPREFIX.log server_log=$WINEPREFIX.server.log
: >"$server_log"
if [ "$server" = 1 ]; then
  # Its exit status says nothing useful: it fails when a server runs already
  # (one left by a wine call a moment ago), which then serves. Its output goes
  # to a file, never to a pipe that someone waits to see closed: the server
  # keeps it as long as it runs.
  wineserver -p </dev/null >"$server_log" 2>&1
fi
# Wine's own processes that stay behind keep this output too, hence a file.
if ! wine cmd /c exit </dev/null >"$log" 2>&1; then
  cat -- "$server_log" "$log" >&2
  echo "$prog: wine could not run a program in $WINEPREFIX (WINEARCH=$WINEARCH)" >&2
  exit 1
fi
rm -f -- "$log" "$server_log"
