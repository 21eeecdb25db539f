#!/bin/sh
# Starts quor in the agent's own working folder.
#
# The program reads quor.ini, wav/ and logo.png from the folder it runs in and keeps its database (db/),
# picture cache and remembered login there too. Each agent gets that folder under the XDG data home,
# private to them: the site's quor.ini is copied in once (later edits, the site's or the agent's, are
# never overwritten), the sounds and the logo are links to the installed copies so that an upgrade brings
# new ones, and the program is started inside it. Removing the package leaves the folder alone.
#
# Every installed path is taken relative to this script's own place (<root>/usr/bin), so a tree unpacked
# elsewhere (dpkg -x into a test folder) runs its own files and no others; installed normally, <root> is
# empty and the paths are /usr/lib/quor, /usr/share/quor and /etc/quor.
set -eu

fail() {
    echo "quor: $*" >&2
    exit 1
}

self=$(readlink -f -- "$0") || fail "cannot find where this launcher is installed"
bindir=${self%/*}
case $bindir in
*/usr/bin) root=${bindir%/usr/bin} ;;
*) fail "the launcher must be installed as <root>/usr/bin/quor, not $self" ;;
esac
program=$root/usr/lib/quor/quor
share=$root/usr/share/quor
site_ini=$root/etc/quor/quor.ini
[ -x "$program" ] || fail "the program $program is missing: reinstall the quor package"

# The XDG rule, as Qt applies it too: an XDG_DATA_HOME that is not an absolute path is ignored.
case ${XDG_DATA_HOME:-} in
/*) data_home=$XDG_DATA_HOME ;;
*)
    [ -n "${HOME:-}" ] || fail "neither XDG_DATA_HOME nor HOME is set"
    data_home=$HOME/.local/share
    ;;
esac
work=$data_home/quor

mkdir -p -- "$data_home" || fail "cannot create $data_home"
if [ ! -d "$work" ]; then
    mkdir -m 0700 -- "$work" || fail "cannot create $work"
fi
# The folder holds the agent's database and the key of the remembered password: only the agent reads it,
# also when something else (an older version, a copy of the program started by hand) created it first.
chmod 0700 -- "$work" || fail "cannot make $work private"

if [ ! -e "$work/quor.ini" ] && [ ! -L "$work/quor.ini" ] && [ -f "$site_ini" ]; then
    cp -- "$site_ini" "$work/quor.ini" || fail "cannot copy $site_ini into $work"
fi

# A link is (re)made to point at the installed copy; a real file or folder the agent put there instead
# is theirs and stays.
link() {
    if [ -L "$work/$1" ] || [ ! -e "$work/$1" ]; then
        ln -sfn -- "$share/$1" "$work/$1" || fail "cannot link $work/$1 to $share/$1"
    fi
}
link wav
link logo.png

cd -- "$work" || fail "cannot enter $work"
exec "$program" "$@"
