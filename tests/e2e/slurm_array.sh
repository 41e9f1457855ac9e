#!/bin/bash
# Starts a one-node Slurm cluster on this machine (munged, slurmctld, slurmd, all on loopback
# and in a temporary folder), submits tools/slurm/orvelis-array.sbatch over the pairs in the
# current folder, waits for the array and its merge job, and stops the cluster again.
#
#   bash slurm_array.sh SBATCH_SCRIPT PAIRS OUT [submit options]
#
# Exit status 0 when both jobs ended, 1 when they did not end in time, 77 (skip) with the
# reason on standard error when no cluster can be started here (not root, Slurm or munge
# missing, a daemon that does not come up).
set -uo pipefail
sbatch_script=$1
shift

skip() {
    echo "Slurm cluster not started: $*" >&2
    exit 77
}

((EUID == 0)) || skip "the daemons must run as root"
for p in munged mungekey slurmctld slurmd sbatch squeue sinfo; do
    command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin command -v "$p" >/dev/null ||
        skip "$p is missing (Debian packages slurm-wlm and munge)"
done
export PATH=$PATH:/usr/sbin

T=$(mktemp -d /tmp/orvelis-slurm-XXXXXX)
chmod 711 "$T"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for _ in $(seq 50); do
        local alive=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        ((alive)) || break
        sleep 0.1
    done
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT

# Daemon logs, shown when something goes wrong.
logs() {
    local f
    for f in "$T"/*.log; do
        echo "--- $(basename "$f")" >&2
        tail -n 20 "$f" >&2
    done
}

# Two free ports on loopback for the controller and the node daemon.
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 20000))
        if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    echo 0
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
[[ $ctld_port != 0 && $slurmd_port != 0 && $ctld_port != "$slurmd_port" ]] ||
    skip "no free port"

mungekey --create --keyfile="$T/munge.key" >/dev/null 2>&1 ||
    dd if=/dev/urandom of="$T/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$T/munge.key"
munged --force --key-file="$T/munge.key" --socket="$T/munge.socket" --pid-file="$T/munged.pid" \
    --log-file="$T/munged.log" --seed-file="$T/munged.seed" 2>"$T/munged-start.log" ||
    { logs; skip "munged does not start"; }
for _ in $(seq 50); do [[ -s $T/munged.pid ]] && break; sleep 0.1; done
[[ -s $T/munged.pid ]] || { logs; skip "munged wrote no pid file"; }
pids+=("$(cat "$T/munged.pid")")

host=$(hostname -s)
node=orvelis-node
# The node as slurmd finds this machine (a node configured with more CPUs than it has would
# not be taken into service), with a small memory size.
hardware=$(slurmd -C 2>/dev/null | head -n 1 | sed -E -e 's/^NodeName=[^ ]+ //' \
    -e 's/RealMemory=[0-9]+/RealMemory=500/')
[[ $hardware == *CPUs=* ]] || skip "slurmd -C does not describe this machine"
mkdir -p "$T/state" "$T/spool"
: >"$T/plugstack.conf"
cat >"$T/slurm.conf" <<EOF
ClusterName=orvelistest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$T/munge.socket
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
PlugStackConfig=$T/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MailProg=/bin/true
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
NodeName=$node NodeHostname=$host NodeAddr=127.0.0.1 $hardware State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=10 State=UP
EOF
export SLURM_CONF=$T/slurm.conf

slurmctld -c -f "$SLURM_CONF" 2>"$T/slurmctld-start.log" || { logs; skip "slurmctld does not start"; }
for _ in $(seq 100); do [[ -s $T/slurmctld.pid ]] && break; sleep 0.1; done
[[ -s $T/slurmctld.pid ]] || { logs; skip "slurmctld wrote no pid file"; }
pids+=("$(cat "$T/slurmctld.pid")")
slurmd -f "$SLURM_CONF" -N "$node" 2>"$T/slurmd-start.log" || { logs; skip "slurmd does not start"; }
for _ in $(seq 100); do [[ -s $T/slurmd.pid ]] && break; sleep 0.1; done
[[ -s $T/slurmd.pid ]] || { logs; skip "slurmd wrote no pid file"; }
pids+=("$(cat "$T/slurmd.pid")")

state=
for _ in $(seq 150); do
    state=$(sinfo -h -N -o %T 2>/dev/null | head -n 1)
    [[ $state == idle ]] && break
    sleep 0.2
done
[[ $state == idle ]] || { logs; skip "the node did not come up (state \"$state\")"; }

submitted=$(bash "$sbatch_script" --submit "$@") || { logs; echo "submit failed" >&2; exit 1; }
echo "$submitted"
read -r array merge < <(sed -E 's/^array job ([0-9]+).*merge job ([0-9]+)$/\1 \2/' <<<"$submitted")
[[ -n $array && -n $merge ]] || { echo "no job ids in: $submitted" >&2; exit 1; }

for _ in $(seq 600); do
    [[ -z $(squeue -h -j "$array,$merge" -o %i 2>/dev/null) ]] && {
        sacct_state=$(scontrol show job "$merge" 2>/dev/null | grep -o 'JobState=[A-Z]*')
        echo "merge job: $sacct_state"
        exit 0
    }
    sleep 0.1
done
echo "the jobs did not end within 60 s" >&2
squeue >&2
logs
exit 1
