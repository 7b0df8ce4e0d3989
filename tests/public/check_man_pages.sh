#!/bin/sh
# Every function and helper that qelclient.h declares has its page in man/,
# each alias page points at a page that is there, and groff finds nothing to
# warn of in any page.
#   check_man_pages.sh SOURCE_DIR
src=$1
status=0
for name in $(sed -nE 's/^QELC_(API|INLINE) .*\b(QELC_[A-Za-z]+)\(.*/\2/p' "$src/include/qelclient.h"); do
  [ -f "$src/man/$name.3" ] || { echo "no manual page man/$name.3"; status=1; }
done
[ -f "$src/man/qelclient.h.3" ] || { echo "no manual page man/qelclient.h.3"; status=1; }
for page in "$src"/man/*.3; do
  target=$(sed -n 's/^\.so man3\///p' "$page")
  if [ -n "$target" ]; then
    [ -f "$src/man/$target" ] || { echo "$page: .so to a page that is not there: $target"; status=1; }
    continue
  fi
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; status=1; }
done
[ $status -eq 0 ] && echo "$(ls "$src"/man/*.3 | wc -l) manual pages checked"
exit $status
