#!/usr/bin/env bash
# The stress host pinned to two cores, as on the smallest machines hosts run
# on: far fewer cores than objects and encoder threads, so every wait in the
# library is stretched and its threads are preempted anywhere.
#
#   bash tests/reliability/stress_two_cores.sh path/to/kestrel_stress [options]
set -euo pipefail
stress="$1"
shift
# The first two cores of those this process may use (its affinity list, as
# in "0-3,8"), so that a run confined by its caller stays inside.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
cores=()
IFS=, read -ra parts <<<"$allowed"
for part in "${parts[@]}"; do
  first=${part%-*}
  last=${part#*-}
  for ((c = first; c <= last && ${#cores[@]} < 2; c++)); do cores+=("$c"); done
done
pin=$(IFS=,; echo "${cores[*]}")
echo "stress: pinned to cores $pin"
exec taskset -c "$pin" "$stress" "$@"
