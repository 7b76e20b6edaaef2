#!/usr/bin/env bash
# Runs the runner fixture with each row's arguments and checks the exit
# status and what it printed.
# Row: mode | arguments | status | stdout pattern | stderr pattern
set -u
fixture=$1
fails=0
rows=0
usage='Usage: .*runner_fixture \[OPTIONS\]
  -t, --test                       run single test case
  -s, --suite                      run all tests in a given suite
  -l, --list                       list registered test suites and test cases
  -h, --help                       print this help'

check() {
	local mode=$1 args=$2 want_rc=$3 want_out=$4 want_err=$5 out err rc
	rows=$((rows + 1))
	out=$(mktemp) err=$(mktemp)
	# shellcheck disable=SC2086
	"$fixture" "$mode" $args >"$out" 2>"$err"
	rc=$?
	local got_out got_err
	got_out=$(cat "$out"; echo .) got_err=$(cat "$err"; echo .)
	got_out=${got_out%.} got_err=${got_err%.}
	if [ "$rc" != "$want_rc" ] || ! [[ $got_out =~ $want_out ]] ||
	   ! [[ $got_err =~ $want_err ]]; then
		echo "FAIL: $mode $args: status $rc (want $want_rc)"
		echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"
		fails=$((fails + 1))
	fi
	rm -f "$out" "$err"
}

all_run='Suite: alpha.*Suite: beta'
# A full run of both suites: three failed asserts plus one failed fatal check.
check two ""                 4 "$all_run" '^$'
check two "-s beta"          0 'Suite: beta.*test_pass \.\.\.passed' '^$'
check two "-s nosuch"        1 '^$' "runner_fixture: invalid test suite: 'nosuch'"$'\n'
check two "-s nosuch -t x"   1 '^$' "invalid test suite: 'nosuch'"
check two "-s alpha -t nope" 1 '^$' "runner_fixture: invalid test case: 'nope'"$'\n'
check two "-t test_pass"     1 '^$' 'runner_fixture: there are multiple test suites registered, select one using the -s option'$'\n'
check none "-t test_pass"    1 '^$' 'runner_fixture: there are no tests registered'$'\n'
check one "-t test_pass"     0 'Test: test_pass \.\.\.passed' '^$'
check one "--test=test_pass" 0 'Test: test_pass \.\.\.passed' '^$'
check one "--test test_pass" 0 'Test: test_pass \.\.\.passed' '^$'
check one "-ttest_pass"      0 'Test: test_pass \.\.\.passed' '^$'
check one "-t test_three_failures -t test_pass" 0 'Test: test_pass \.\.\.passed' '^$'
check one "-t test_three_failures" 3 'FAILED.*1 == 2.*2 == 3.*3 == 4' '^$'
check one "-t test_fatal"    1 'runner_fixture\.cpp:[0-9]+ +- result_.*asserts +2 +2 +1 +1' '^$'
check one "-s ALPHA -t TEST_PASS" 0 'Test: test_pass' '^$'
check two "-h"               0 "^$usage"$'\n''$' '^$'
check two "-h -s nosuch -t x" 0 "^$usage"$'\n''$' '^$'
check two "-h -l"            0 '^alpha:
  test_pass
  test_three_failures
  test_fatal
beta:
  test_pass
$' '^$'
check two "-l -h"            0 "^$usage"$'\n''$' '^$'
check none "-l"              0 '^$' '^$'
check two "--bogus"          1 "^$usage"$'\n''$' "unrecognized option '--bogus'"
check two "-s"               1 "^$usage" 'option requires an argument'
check two "-z"               1 "^$usage" 'invalid option'
check short-only "-x 1"      1 "^$usage" 'invalid option'
check cb "-x ok -s alpha -t test_pass" 0 '^option x=ok
init called
.*Test: test_pass \.\.\.passed' '^$'
check cb "--extra=ok -l"     0 '^option x=ok
alpha:' '^$'
check cb "-h"                0 "^$usage"$'\n''  -x, --extra                      fixture option
$' '^$'
check cb "-x bad"            1 "^option x=bad
$usage" '^$'
check cb-init-fail "-t test_pass" 1 "^init refused
$usage" '^$'
check opts123 "--o122 -l"    0 '^alpha:' '^$'
check opts124 "-l"           1 "^$usage" 'runner_fixture: unsupported number of options: 129'$'\n''$'
# The exit status keeps 8 bits: 256 failures are clamped to 255, not 0.
check many ""                255 'asserts +256 +256 +0 +256' '^$'
check fatal-outside ""       134 '' ''

echo "$((rows - fails)) passed, $fails failed"
[ "$fails" = 0 ]
