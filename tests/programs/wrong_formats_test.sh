#!/bin/sh
# wrong_format_front's run (see there) with each back-end under a wrapper
# that records its status: every reply must be right, and once the tree is
# taken down without the exit message every back-end must report its failed
# receive once and end with status 255 within 15 s.
#   wrong_formats_test.sh KIND FRONT BACK TOPOLOGY BACK_ENDS
kind=$1 front=$2 back=$3 topology=$4 back_ends=$5
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
mkdir -p "$dir/status"
cat >"$dir/back" <<EOF
#!/bin/sh
"$back" "\$@"
echo \$? >"$dir/status/back.\$\$"
EOF
chmod +x "$dir/back"

"$front" "$kind" "$topology" "$dir/back" 2>"$dir/stderr" || { cat "$dir/stderr" >&2; exit 1; }
for _ in $(seq 300); do
    [ "$(ls "$dir/status" | wc -l)" -ge "$back_ends" ] && break
    sleep 0.05
done
cat "$dir/stderr" >&2
failed=0
ended=$(ls "$dir/status" | wc -l)
[ "$ended" -eq "$back_ends" ] || { echo "FAIL: $ended of $back_ends back-ends ended within 15 s" >&2; failed=1; }
for file in "$dir"/status/*; do
    [ "$(cat "$file")" = 255 ] || { echo "FAIL: ${file##*/} ended with status $(cat "$file"), expected 255" >&2; failed=1; }
done
reports=$(grep -cE '^stream(::|_)recv\(\) failure' "$dir/stderr")
[ "$reports" -eq "$back_ends" ] || { echo "FAIL: $reports failed receives reported, expected $back_ends" >&2; failed=1; }
exit $failed
