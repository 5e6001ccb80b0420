#!/usr/bin/env bash
# What tavlo_e2e_test gives a test: its directories made empty, host-name
# resolution off unless asked for, the stand-in as remote shell unless
# another is given, and every sanitizer's reports in its directory.
#   environment_test.sh RESOLVE_HOSTS ZEPLO_RSH
. "$(dirname "$0")/common.sh"
dir=$TAVLO_E2E_DIR

[ "${ZEPLO_RESOLVE_HOSTS-unset}" = "$1" ] || fail "ZEPLO_RESOLVE_HOSTS is \"${ZEPLO_RESOLVE_HOSTS-unset}\""
[ "$ZEPLO_RSH" = "$2" ] || fail "ZEPLO_RSH is \"$ZEPLO_RSH\""
[ "$TAVLO_DEBUG_LOG_DIRECTORY" = "$dir/log" ] || fail "TAVLO_DEBUG_LOG_DIRECTORY is \"$TAVLO_DEBUG_LOG_DIRECTORY\""
for sub in log sanitizer; do
    [ -d "$dir/$sub" ] && [ -z "$(ls -A "$dir/$sub")" ] || fail "$dir/$sub is not an empty directory"
done
for sanitizer in ASAN UBSAN TSAN; do
    options=${sanitizer}_OPTIONS
    suffix=":log_path=$dir/sanitizer/${sanitizer,,}"
    [ "${!options%"$suffix"}" != "${!options}" ] || fail "$options is \"${!options}\""
done

finish
