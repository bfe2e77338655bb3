#!/usr/bin/env bash
# The flash history: reading it back with 10,000 recorded jobs, and what
# recording costs a job.
#
# 1. A demo job recorded for real makes the file; 10,000 more jobs (five
#    identifiers read and two datablocks each) are added with the sqlite3
#    shell. brisa-flash --history --ecu TEXT and --history --last 50 run side
#    by side with the sqlite3 shell answering the same query (hyperfine).
#    Target: at most 2x the shell.
# 2. The demo job with the history on and off, side by side: the difference
#    of the means as a share of the job's duration. Target: under 0.5 %.
#
#   bench/history.sh [BUILD_DIR]      (default: $BRISA_BUILD_DIR or build/)
#   JOBS=10000 RUNS=10 KEEP=1 bench/history.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
jobs=${JOBS:-10000}
runs=${RUNS:-10}

# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey
command -v hyperfine >/dev/null || { echo "bench: needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "bench: needs the sqlite3 shell (apt-get install sqlite3)" >&2; exit 1; }
bench_setup
db=$work/history.db
flash=("$build/bin/brisa-flash" "$root/examples/demo/demo.zProj" --seedkey "$build/lib/libbrisa-demo-seedkey.so"
       --serial DEMO-0001 --quiet)

bench_start_sim
echo "recording one demo job, then $jobs more with the sqlite3 shell..."
BRISA_HISTORY=$db "${flash[@]}" >/dev/null
sqlite3 "$db" >/dev/null <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $jobs)
INSERT INTO jobs(id, started_utc, ended_utc, state, host, user, pid, pid_start, program, version, serial, channel,
                 project_path, project_sha256, template_oem, template_name, device_name, device_vendor, device_library,
                 bit_rate, physical_id, response_id, functional_id, failing_line, bytes, duration_ms, trace_log)
SELECT printf('bench-%08d', i), strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes', '+40 seconds'),
       CASE WHEN i % 17 = 0 THEN 'failed' ELSE 'flashed' END, 'bench-host', 'bench', 0, 0, 'brisa-flash', '1.2',
       printf('EOL-%04d', i % 50), '', '/srv/projects/gw3.zProj', hex(randomblob(32)), 'Halvik Automotive',
       'GW3 Gateway ECU', 'J2534', 'Brisa virtual vehicle', 'libbrisa-vpassthru.so', '500Kbps', '7E0', '7E8', '7DF',
       CASE WHEN i % 17 = 0 THEN 'Erase Memory(conditionsNotCorrect)' ELSE '' END, 57344, 40000, ''
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $jobs),
     d(k, did) AS (VALUES (0, 61836), (1, 61831), (2, 61833), (3, 61841), (4, 61840))
INSERT INTO identifiers(job_id, seq, kind, did, data, text)
SELECT printf('bench-%08d', i), k, 'read', did, NULL,
       CASE k WHEN 0 THEN printf('SN%06d', i) WHEN 1 THEN 'ZB47110815' WHEN 2 THEN 'HW08150201'
              WHEN 3 THEN printf('SW%03d', i % 7) ELSE 'BRISA DEMO GW3' END
FROM n, d;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $jobs)
INSERT INTO datablocks(job_id, seq, type, path, sha256, start_address, length, crc16, crc32)
SELECT printf('bench-%08d', i), k, t, p, hex(randomblob(32)), a, l, 4660, 305419896
FROM n, (SELECT 0 AS k, 'CODE' AS t, '/srv/images/code.hex' AS p, 65536 AS a, 49152 AS l
         UNION ALL SELECT 1, 'DATA', '/srv/images/data.s19', 589824, 8192);
COMMIT;
SQL
echo "   $(sqlite3 "$db" 'SELECT COUNT(*) FROM jobs') jobs, $(du -h "$db" | cut -f1) file"

# The shell answers what brisa-flash prints: the jobs, each with the identifiers it read.
ecu=SN004711
ecu_sql="SELECT j.started_utc, j.id, j.state, j.duration_ms, j.project_path, group_concat(printf('%04X=%s', i.did, i.text), ' ')
  FROM jobs j JOIN identifiers i ON i.job_id = j.id AND i.kind = 'read'
  WHERE j.id IN (SELECT job_id FROM identifiers WHERE text = '$ecu' AND kind = 'read')
  GROUP BY j.id ORDER BY j.started_utc DESC"
last_sql="SELECT j.started_utc, j.id, j.state, j.duration_ms, j.project_path, group_concat(printf('%04X=%s', i.did, i.text), ' ')
  FROM (SELECT * FROM jobs ORDER BY started_utc DESC LIMIT 50) j
  LEFT JOIN identifiers i ON i.job_id = j.id AND i.kind = 'read'
  GROUP BY j.id ORDER BY j.started_utc DESC"
[ "$(BRISA_HISTORY=$db "$build/bin/brisa-flash" --history --ecu "$ecu" | wc -l)" = 1 ] ||
    { echo "bench: --ecu $ecu did not find its one job" >&2; exit 1; }
[ "$(BRISA_HISTORY=$db "$build/bin/brisa-flash" --history --last 50 | wc -l)" = 50 ] ||
    { echo "bench: --last 50 did not print 50 jobs" >&2; exit 1; }

echo "reading back, side by side with the sqlite3 shell..."
export BRISA_HISTORY=$db
hyperfine -N -w 3 -r "$runs" --export-json "$work/read.json" \
    -n "brisa-flash --history --ecu" "$build/bin/brisa-flash --history --ecu $ecu" \
    -n "sqlite3 (same query)" "sqlite3 $db \"$ecu_sql\"" \
    -n "brisa-flash --history --last 50" "$build/bin/brisa-flash --history --last 50" \
    -n "sqlite3 (last 50)" "sqlite3 $db \"$last_sql\"" \
    -n "sqlite3 (quick_check, same query)" "sqlite3 $db \"PRAGMA quick_check; $ecu_sql\"" \
    -n "sqlite3 (quick_check, last 50)" "sqlite3 $db \"PRAGMA quick_check; $last_sql\"" >/dev/null

echo "the demo job with the history off and on..."
hyperfine -w 1 -r "$((runs < 5 ? runs : 5))" --export-json "$work/job.json" \
    -n "history off" "BRISA_HISTORY=off ${flash[*]}" \
    -n "history on" "BRISA_HISTORY=$work/job-history.db ${flash[*]}" >/dev/null
bench_stop_sim

python_free_report() {
    # hyperfine's JSON: results[].mean / median / stddev in seconds.
    local file=$1 i=$2 key=$3
    sed -n 's/.*"'"$key"'": *\([0-9.e+-]*\).*/\1/p' "$file" | sed -n "$((i + 1))p"
}
median() { python_free_report "$1" "$2" median; }
mean() { python_free_report "$1" "$2" mean; }
stddev() { python_free_report "$1" "$2" stddev; }

ms() { awk -v s="$1" 'BEGIN { printf "%8.2f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
status=0
echo
echo "$jobs+1 jobs in the history; medians of $runs runs"
for pair in "0 1 --ecu" "2 3 --last 50"; do
    set -- $pair
    ours=$(median "$work/read.json" "$1") shell=$(median "$work/read.json" "$2") what="${*:3}"
    r=$(ratio "$ours" "$shell")
    verdict=$(awk -v r="$r" 'BEGIN { print (r <= 2.0) ? "PASS" : "FAIL" }')
    [ "$verdict" = PASS ] || status=3
    printf '  %-16s brisa-flash %s   sqlite3 %s   ratio %s  (target <= 2): %s\n' "$what" "$(ms "$ours")" "$(ms "$shell")" "$r" "$verdict"
done
# A query checks the whole file first (PRAGMA quick_check), so that damage it
# would not read is still reported: the same work in the shell, for scale.
for pair in "0 4 --ecu" "2 5 --last 50"; do
    set -- $pair
    ours=$(median "$work/read.json" "$1") shell=$(median "$work/read.json" "$2") what="${*:3}"
    printf '  %-16s brisa-flash %s   sqlite3 with quick_check %s   ratio %s\n' "$what" "$(ms "$ours")" "$(ms "$shell")" "$(ratio "$ours" "$shell")"
done
off=$(mean "$work/job.json" 0) on=$(mean "$work/job.json" 1)
share=$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", (a - b) / b * 100 }')
verdict=$(awk -v s="$share" 'BEGIN { print (s < 0.5) ? "PASS" : "FAIL" }')
[ "$verdict" = PASS ] || status=3
printf '  demo job        history off %s (sd %s)   on %s (sd %s)   cost %s %%  (target < 0.5 %%): %s\n' \
    "$(ms "$off")" "$(ms "$(stddev "$work/job.json" 0)")" "$(ms "$on")" "$(ms "$(stddev "$work/job.json" 1)")" "$share" "$verdict"
exit $status
