#!/bin/sh
# The Wine prefix script against stand-ins for wine and wineserver that behave as
# Wine 8 does about architectures: a prefix of the other one is made afresh, not
# left to fail; a prefix of the right one is kept; when wine fails, its own
# message reaches standard error.
#
#   wine_prefix_test.sh WINE_PREFIX_SH
set -u
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# wine: refuses a prefix whose registry names another architecture, with Wine's
# words; fills a new prefix; fails with $STANDIN_FAIL as its message if set.
cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
echo "wine $*" >>"$STANDIN_DIR/calls"
if [ -n "${STANDIN_FAIL:-}" ]; then echo "$STANDIN_FAIL" >&2; exit 1; fi
reg=$WINEPREFIX/system.reg
if [ -f "$reg" ] && ! grep -qx "#arch=$WINEARCH" "$reg"; then
  echo "wine: WINEARCH set to $WINEARCH but '$WINEPREFIX' is a 64-bit installation." >&2
  exit 1
fi
[ -f "$reg" ] || printf 'WINE REGISTRY Version 2\n#arch=%s\n' "$WINEARCH" >"$reg"
STANDIN
cat >"$dir/wineserver" <<'STANDIN'
#!/bin/sh
echo "wineserver $*" >>"$STANDIN_DIR/calls"
STANDIN
chmod +x "$dir/wine" "$dir/wineserver"
export STANDIN_DIR=$dir PATH="$dir:$PATH" WINEARCH=win32
# A blank in the path, as in a clone whose folder name has one.
export WINEPREFIX="$dir/build tree/wineprefix"

# run ARGS...: the script's status in $status, its standard error in $dir/err.
run() {
  rm -f "$dir/calls"
  "$script" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
}
# A prefix as Wine leaves it, made for ARCH, with a file of ours to tell it apart.
make_prefix() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  printf 'WINE REGISTRY Version 2\n#arch=%s\n' "$1" >"$WINEPREFIX/system.reg"
  : >"$WINEPREFIX/marker"
}
arch_of_prefix() { sed -n 's/^#arch=//p' "$WINEPREFIX/system.reg" 2>/dev/null; }

# No prefix yet: made for WINEARCH; --server starts a persistent server first.
rm -rf "$dir/build tree"
run --server
[ "$status" = 0 ] || fail "no prefix: status $status: $(cat "$dir/err")"
[ "$(arch_of_prefix)" = win32 ] || fail "no prefix: made for '$(arch_of_prefix)', not win32"
[ "$(head -n 1 "$dir/calls")" = "wineserver -p" ] || fail "no prefix: the first call was '$(head -n 1 "$dir/calls")', not wineserver -p"
grep -q '^wine ' "$dir/calls" || fail "no prefix: wine never ran"
echo "ok: a new prefix is made for win32, after a persistent server"

# Without --server no persistent server is started.
run
[ "$status" = 0 ] || fail "without --server: status $status"
grep -q 'wineserver -p' "$dir/calls" && fail "without --server: a persistent server was started"
echo "ok: without --server no persistent server"

# The right architecture already: kept as it is.
make_prefix win32
run --server
[ "$status" = 0 ] || fail "win32 prefix: status $status: $(cat "$dir/err")"
[ -f "$WINEPREFIX/marker" ] || fail "win32 prefix: a prefix of the right architecture was removed"
[ -s "$dir/err" ] && fail "win32 prefix: unexpected standard error: $(cat "$dir/err")"
echo "ok: a prefix of the right architecture is kept"

# The other architecture (what a 64-bit wine leaves without WINEARCH): made
# afresh, after stopping its server, and said so.
make_prefix win64
run --server
[ "$status" = 0 ] || fail "win64 prefix for win32: status $status: $(cat "$dir/err")"
[ -f "$WINEPREFIX/marker" ] && fail "win64 prefix for win32: the old prefix is still there"
[ "$(arch_of_prefix)" = win32 ] || fail "win64 prefix for win32: made for '$(arch_of_prefix)', not win32"
grep -q 'was made for win64, not win32: making it afresh' "$dir/err" || fail "win64 prefix for win32: no line says so: $(cat "$dir/err")"
[ "$(head -n 1 "$dir/calls")" = "wineserver -k" ] || fail "win64 prefix for win32: its server was not stopped first"
echo "ok: a prefix of the other architecture is made afresh"

# Wine failing: its own message on standard error, and a failure.
make_prefix win32
STANDIN_FAIL="wine: could not load kernel32.dll, status c0000135" run --server
[ "$status" != 0 ] || fail "failing wine: status 0"
grep -qxF "wine: could not load kernel32.dll, status c0000135" "$dir/err" || fail "failing wine: its message is not shown: $(cat "$dir/err")"
grep -q "WINEARCH=win32" "$dir/err" || fail "failing wine: the closing line does not name WINEARCH"
echo "ok: a failing wine's message is shown"

# The environment is required.
(unset WINEARCH; "$script" >/dev/null 2>&1) && fail "ran without WINEARCH"
echo "ok: WINEARCH is required"
exit 0
