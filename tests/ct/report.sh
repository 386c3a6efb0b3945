# Sourced by run.sh and msan.sh: one line per configuration's run.
#   report NAME EXIT OUTPUT REPORTS
# NAME's run of ct_check exited with EXIT, wrote OUTPUT (a file) and drew
# REPORTS reports from the checker. Prints "NAME: clean (the backends it
# chose)", "NAME: skipped, ... lacks FEATURES" (ct_check's exit status 77), or
# "NAME: FAILED" followed by the run's output, and then returns 1.
report() {
    local config=$1 rc=$2 output=$3 reports=$4
    if [[ $rc -eq 0 && $reports -eq 0 ]] && grep -qx "ct_check $config: done" "$output"; then
        log "$config: clean $(sed -n "s/^ct_check $config (\(.*\))$/(\1)/p" "$output")"
    elif [[ $rc -eq 77 && $reports -eq 0 ]] && grep -q "^ct_check $config: skipped, " "$output"; then
        log "$config: $(sed -n "s/^ct_check $config: //p" "$output")"
    else
        log "$config: FAILED (exit $rc, $reports reports); its output:"
        cat "$output" >&2
        return 1
    fi
}
