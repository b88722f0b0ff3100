#!/bin/sh
# Renders each manual page as man would, failing on any warning groff gives,
# and checks that sorvik(3) shows every function the header exports, and
# documents each, and shows none that the header lacks.
#
#   check_manual_pages.sh HEADER SORVIK_3 [OTHER_PAGE...]
set -eu
header=$1
shift
library_page=$1
fail() { echo "FAIL: $*"; exit 1; }

for page in "$@"; do
  [ -s "$page" ] || fail "$page is missing or empty"
  warnings=$(groff -man -t -ww -z "$page" 2>&1) || fail "groff cannot render $page: $warnings"
  [ -z "$warnings" ] || fail "$page renders with warnings:
$warnings"
  echo "$page renders without warnings"
done

declared=$(tr '\n' ' ' < "$header" | grep -o 'SORVIK_API[^;]*;' |
  sed -n 's/.*SORVIK_CALL[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' | sort)
[ -n "$declared" ] || fail "no SORVIK_API function found in $header"
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$library_page" | grep -o '[A-Za-z_][A-Za-z0-9_]*(' | tr -d '(' | sort -u)
[ "$synopsis" = "$declared" ] || {
  printf '%s\n' "$declared" > "${TMPDIR:-/tmp}/sorvik-declared.$$"
  printf '%s\n' "$synopsis" | diff "${TMPDIR:-/tmp}/sorvik-declared.$$" - || true
  rm -f "${TMPDIR:-/tmp}/sorvik-declared.$$"
  fail "the SYNOPSIS of $library_page and the SORVIK_API functions of $header differ (< declared, > shown)"
}
# The calls' own entries: the tags of the lists of DESCRIPTION.
tags=$(sed -n '/^\.SH DESCRIPTION/,/^\.SH RETURN VALUE/p' "$library_page" | sed -n '/^\.TP/{n;p;}')
for function in $declared; do
  printf '%s\n' "$tags" | grep -Eq "^\.BR? (.* )?\"?$function\"?( |$)" ||
    fail "$library_page has no entry for $function in its DESCRIPTION"
done
echo "$(printf '%s\n' "$declared" | wc -l) functions, each shown and documented in $library_page"
