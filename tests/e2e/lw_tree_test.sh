#!/bin/sh
# Runs a front-end over lightweight back-ends, each under a wrapper that
# records its status: the front-end must succeed, every back-end must end
# with status 0 within 15 s of it, and exactly REMOTE starts must have gone
# through the remote-shell stand-in.
#   lw_tree_test.sh REMOTE FRONT TOPOLOGY BACK [front arguments...]
remote=$1 front=$2 topology=$3 back=$4
shift 4
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
export RSH_STANDIN_LOG="$dir/rsh.log"
: >"$RSH_STANDIN_LOG"
mkdir -p "$dir/status"
cat >"$dir/back" <<WRAPPER
#!/bin/sh
"$back" "\$@"
echo \$? >"$dir/status/back.\$\$"
WRAPPER
chmod +x "$dir/back"

"$front" "$topology" "$dir/back" "$@" || exit 1

backends=$(tr -s ' ;' '\n\n' <"$topology" | grep ':[0-9]*$' | sort -u | wc -l)
internals=$(grep -c '=>' "$topology")
backends=$((backends - internals))
for _ in $(seq 300); do
    [ "$(ls "$dir/status" | wc -l)" -ge "$backends" ] && break
    sleep 0.05
done
for file in "$dir"/status/*; do
    if [ "$(cat "$file" 2>/dev/null)" != 0 ]; then
        echo "FAIL: ${file##*/} ended with status $(cat "$file" 2>/dev/null)" >&2
        exit 1
    fi
done
ended=$(ls "$dir/status" | wc -l)
if [ "$ended" -ne "$backends" ]; then
    echo "FAIL: $ended of $backends back-ends ended within 15 s" >&2
    exit 1
fi
records=$(tr '\0' '\n' <"$RSH_STANDIN_LOG" | awk 'BEGIN{n=0;skip=0} skip==0{skip=$0+0;n++;next} {skip--} END{print n}')
if [ "$records" -ne "$remote" ]; then
    echo "FAIL: $records starts through the stand-in, expected $remote" >&2
    exit 1
fi
echo "$backends back-ends ended with status 0; $records remote starts"
