#!/usr/bin/env bash
# Creates the Wine prefix that the tests run in (once per build folder) and
# sets it up for unattended runs: a crash must not start a debugger that
# blocks on redirected pipes, and destroyed windows must not wait for a window
# manager that Xvfb does not have.
set -euo pipefail
PFX="$1"
export WINEPREFIX="$PFX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -f "$PFX/.vorka-ready" ]; then exit 0; fi
rm -rf "$PFX"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
r() { wine reg add "$@" /f >/dev/null 2>&1 </dev/null; }
r 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d 'cmd /c exit %ld %ld'
r 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1
r 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
r 'HKCU\Software\Wine\X11 Driver' /v Managed /d N
wineserver -w
touch "$PFX/.vorka-ready"
