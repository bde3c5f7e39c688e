#!/usr/bin/env bash
# A single-node Slurm cluster on this machine, for trying and testing the
# cluster scripts. Everything (munge key and socket, configuration, state,
# spool, logs) lives in one folder; the daemons talk over loopback only.
#
#   scripts/slurm/local-cluster.sh start    # prints the SLURM_CONF line to export
#   scripts/slurm/local-cluster.sh status
#   scripts/slurm/local-cluster.sh stop     # stops the daemons it started
#
# Needs root (SlurmUser=root) and the packages slurm-wlm and munge
# (scripts/install-deps.sh). LSC_SLURM_DIR chooses the folder
# (default /tmp/lithoscribe-slurm).
set -euo pipefail

DIR="${LSC_SLURM_DIR:-/tmp/lithoscribe-slurm}"
CONF="$DIR/slurm.conf"
export SLURM_CONF="$CONF"

die() { echo "local-cluster: $*" >&2; exit 1; }

# Reads a pid file and prints the pid when that process still runs.
live_pid() {
    local f="$1" pid
    [ -f "$f" ] || return 1
    pid="$(cat "$f" 2>/dev/null || true)"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

write_config() {
    local node cpus mem
    node="$(hostname -s)"
    cpus="$(nproc)"
    # slurmd -C reports what the node offers; keep a little memory back.
    mem="$(slurmd -C 2>/dev/null | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' | head -1)"
    mem="${mem:-1024}"
    mem=$((mem * 9 / 10))
    cat >"$CONF" <<EOF
ClusterName=lithoscribe
SlurmctldHost=${node}(127.0.0.1)
SlurmctldPort=${LSC_SLURMCTLD_PORT:-6817}
SlurmdPort=${LSC_SLURMD_PORT:-6818}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$DIR/munge/munge.socket
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool
SlurmctldPidFile=$DIR/slurmctld.pid
SlurmdPidFile=$DIR/slurmd.pid
SlurmctldLogFile=$DIR/log/slurmctld.log
SlurmdLogFile=$DIR/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=3600
NodeName=${node} NodeAddr=127.0.0.1 CPUs=${cpus} RealMemory=${mem} State=UNKNOWN
PartitionName=local Nodes=${node} Default=YES MaxTime=INFINITE State=UP
EOF
}

start() {
    [ "$(id -u)" -eq 0 ] || die "must run as root (the daemons run as SlurmUser=root)"
    for tool in munged mungekey slurmctld slurmd sinfo; do
        command -v "$tool" >/dev/null || die "$tool not found: run scripts/install-deps.sh"
    done
    if live_pid "$DIR/slurmctld.pid" >/dev/null; then
        echo "local-cluster: already running in $DIR"
        echo "export SLURM_CONF=$CONF"
        return 0
    fi
    # A fresh controller state: no jobs or node states of an earlier start.
    rm -rf "$DIR/state" "$DIR/spool"
    mkdir -p "$DIR"/{munge,state,spool,log}
    chmod 700 "$DIR/munge"

    # munge: a key of our own, its socket in our folder.
    if [ ! -s "$DIR/munge/munge.key" ]; then
        mungekey --create --keyfile="$DIR/munge/munge.key" >/dev/null 2>&1 ||
            dd if=/dev/urandom of="$DIR/munge/munge.key" bs=1024 count=1 status=none
    fi
    chmod 600 "$DIR/munge/munge.key"
    if ! live_pid "$DIR/munge/munged.pid" >/dev/null; then
        munged --force \
            --key-file="$DIR/munge/munge.key" \
            --socket="$DIR/munge/munge.socket" \
            --pid-file="$DIR/munge/munged.pid" \
            --log-file="$DIR/log/munged.log" \
            --seed-file="$DIR/munge/munged.seed" ||
            die "munged did not start (see $DIR/log/munged.log)"
    fi

    write_config
    slurmctld -i || die "slurmctld did not start (see $DIR/log/slurmctld.log)"
    slurmd || die "slurmd did not start (see $DIR/log/slurmd.log)"

    # Wait until the node takes work.
    local state=""
    for _ in $(seq 1 60); do
        state="$(sinfo -h -N -o '%T' 2>/dev/null | head -1 || true)"
        case "$state" in
            idle | mixed | allocated) break ;;
        esac
        sleep 1
    done
    case "$state" in
        idle | mixed | allocated) ;;
        *) die "the node did not come up (state '${state:-unknown}'); logs in $DIR/log" ;;
    esac
    echo "local-cluster: running, node $(hostname -s) $state ($DIR)"
    echo "export SLURM_CONF=$CONF"
}

stop() {
    local pid
    # Jobs first, so no task is left behind when slurmd goes.
    if live_pid "$DIR/slurmctld.pid" >/dev/null; then
        scancel --full --user="$(id -un)" >/dev/null 2>&1 || true
    fi
    for f in "$DIR/slurmd.pid" "$DIR/slurmctld.pid" "$DIR/munge/munged.pid"; do
        if pid="$(live_pid "$f")"; then
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 1 30); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.5
            done
            kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
        fi
    done
    echo "local-cluster: stopped"
}

status() {
    if live_pid "$DIR/slurmctld.pid" >/dev/null; then
        sinfo -N
        squeue
    else
        echo "local-cluster: not running"
        return 1
    fi
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
