#!/usr/bin/env bash
# The remote-shell stand-in runs the remote command as a remote shell would,
# appends one whole record per start, and plays unreachable hosts.
#   rsh_standin_test.sh STANDIN
standin=$1
. "$(dirname "$0")/common.sh"
export RSH_STANDIN_LOG=$work/log
unset RSH_STANDIN_UNREACHABLE RSH_STANDIN_NETNS_MAP

# The log, one line per record: its fields joined by ",". False when the log
# ends inside a record.
records() {
    local count field line i
    while IFS= read -r -d '' count; do
        line=$count
        for ((i = 0; i < count; i++)); do
            IFS= read -r -d '' field || return 1
            line+=",$field"
        done
        echo "$line"
    done <"$RSH_STANDIN_LOG"
}

# expect_records WHAT RECORD...
expect_records() {
    local what=$1 got
    shift
    got=$(records) || fail "$what: the log ends inside a record"
    [ "$got" = "$(printf '%s\n' "$@")" ] || fail "$what: the log holds \"$got\""
}

out=$("$standin" -x -T 127.0.0.2 "'printf' '%s;' 'two words' 'it'\\''s' '\$HOME' '*'")
check_status "first start" 0 $?
[ "$out" = 'two words;it'\''s;$HOME;*;' ] || fail "first start printed \"$out\""
"$standin" -o BatchMode=yes -p 22 -oConnectTimeout=5 127.0.0.3 env "'sh' '-c' 'exit 7'"
check_status "second start" 7 $?
expect_records "two starts" \
    "4,-x,-T,127.0.0.2,'printf' '%s;' 'two words' 'it'\\''s' '\$HOME' '*'" \
    "8,-o,BatchMode=yes,-p,22,-oConnectTimeout=5,127.0.0.3,env,'sh' '-c' 'exit 7'"

rm -f "$RSH_STANDIN_LOG"
ran=$work/ran
export RSH_STANDIN_UNREACHABLE="10.0.0.9 127.0.0.5"
"$standin" 127.0.0.5 "'touch' '$ran'" 2>/dev/null
check_status "unreachable host" 255 $?
[ ! -e "$ran" ] || fail "unreachable host: the command ran"
"$standin" 127.0.0.6 "'touch' '$ran'"
check_status "reachable host" 0 $?
[ -e "$ran" ] || fail "reachable host: the command did not run"
expect_records "unreachable host" "2,127.0.0.5,'touch' '$ran'" "2,127.0.0.6,'touch' '$ran'"
unset RSH_STANDIN_UNREACHABLE

for args in "" "-x" "-l"; do
    "$standin" $args 2>/dev/null
    check_status "no host after \"$args\"" 255 $?
done

# Starts at the same time append whole records, each once.
rm -f "$RSH_STANDIN_LOG"
long=$(printf 'x%.0s' {1..3000})
expected=()
for i in {1..24}; do
    "$standin" "127.0.0.$i" "'true' '$long'" &
    expected+=("2,127.0.0.$i,'true' '$long'")
done
wait
got=$(records | sort) || fail "parallel starts: the log ends inside a record"
[ "$got" = "$(printf '%s\n' "${expected[@]}" | sort)" ] || fail "parallel starts: records mixed up or missing"

RSH_STANDIN_LOG=$work/no/such/dir/log "$standin" 127.0.0.2 "'touch' '$work/unlogged'" 2>/dev/null
check_status "log not writable" 255 $?
[ ! -e "$work/unlogged" ] || fail "log not writable: the command ran"

finish
