# shellcheck shell=bash
# Sourced by the scripts and tests that run podman. Unless CONTAINERS_CONF
# already names a configuration, writes one into the directory given as $1 and
# points CONTAINERS_CONF at it.
#
# On hosts with hybrid cgroups where a process may not raise its resource
# limits (the CI machines are such), podman's defaults fail before a
# container starts: crun wants the unified hierarchy, the systemd cgroup
# manager wants a user session, and the default limits exceed what may be
# set. runc, the cgroupfs manager and limits no higher than the host's work
# there and everywhere else.
if [ -z "${CONTAINERS_CONF:-}" ]; then
  _zrs_nofile=$(ulimit -Hn)
  _zrs_nproc=$(ulimit -Hu)
  [ "$_zrs_nofile" = unlimited ] || [ "$_zrs_nofile" -gt 1024 ] && _zrs_nofile=1024
  [ "$_zrs_nproc" = unlimited ] || [ "$_zrs_nproc" -gt 4096 ] && _zrs_nproc=4096
  cat >"$1/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$_zrs_nofile:$_zrs_nofile", "nproc=$_zrs_nproc:$_zrs_nproc"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
  export CONTAINERS_CONF="$1/containers.conf"
  unset _zrs_nofile _zrs_nproc
fi
