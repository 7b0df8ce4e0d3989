#!/bin/sh
# Every function and helper that qelclient.h declares has its page in man/,
# each alias page is a link to a page beside it, and groff finds nothing to
# warn of in any page.
#   check_man_pages.sh SOURCE_DIR
src=$1
status=0
for name in $(sed -nE 's/^QELC_(API|INLINE) .*\b(QELC_[A-Za-z]+)\(.*/\2/p' "$src/include/qelclient.h"); do
  [ -f "$src/man/$name.3" ] || { echo "no manual page man/$name.3"; status=1; }
done
[ -f "$src/man/qelclient.h.3" ] || { echo "no manual page man/qelclient.h.3"; status=1; }
for page in "$src"/man/*.3; do
  # An alias is a link beside its page: a .so request is resolved from the
  # reader's folder, and man -l fails outside the manual's root.
  if [ -L "$page" ]; then
    target=$(readlink "$page")
    case "$target" in */*) echo "$page: links outside its folder: $target"; status=1 ;; esac
    [ -f "$src/man/$target" ] && [ ! -L "$src/man/$target" ] || { echo "$page: links to no page: $target"; status=1; }
    continue
  fi
  if grep -q '^\.so ' "$page"; then echo "$page: a .so request, which man -l cannot follow"; status=1; fi
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; status=1; }
done
[ $status -eq 0 ] && echo "$(ls "$src"/man/*.3 | wc -l) manual pages checked"
exit $status
