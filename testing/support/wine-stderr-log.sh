#!/bin/sh
# Runs a Windows test program under Wine with Wine's Unix standard error sent
# to a file that the program can read back, named by VORKA_WINE_STDERR.
#
# Wine writes its debug channels, among them the event-log entries of
# ReportEventW ("err:eventlog:ReportEventW L\"...\""), to the Unix standard
# error of the Wine process. A process started from Windows code inherits
# that Unix descriptor, not the standard-error handle its parent passed, so a
# test reads its children's entries from this file (children started with
# "+pid" in WINEDEBUG tag each line with their process id). What else lands
# there is shown on this script's standard error after the run.
log=$(mktemp "${TMPDIR:-/tmp}/vorka-wine-stderr.XXXXXX") || exit 1
VORKA_WINE_STDERR="$log"
export VORKA_WINE_STDERR
/usr/bin/wine "$@" 2>"$log"
rc=$?
grep -v ':eventlog:' "$log" >&2
rm -f "$log"
exit $rc
