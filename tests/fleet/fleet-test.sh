#!/usr/bin/env bash
# A fleet on this machine: hosts as separate roots reached over SSH to
# 127.0.0.1 (Debian's sshd, started here on a free port as the current user,
# with keys made for the run), each with its own sample product, registry
# file, system directory and service manager stand-in running its own sample
# server. The example playbook is run on it with ansible-playbook:
#
#   check mode       plans shown, nothing changed (every host byte for byte)
#   first run        changed on every host, SP1 in place, servers restarted
#   second run       changed nowhere, nothing touched
#   state=absent     SP1 off every host, the files as before it; again: no change
#   a failing host   its PostInstall fails: failed, its installation as before,
#                    and with serial 3 and max_fail_percentage 0 no later batch starts
#   the fleet's page report.yml after it, with a file changed on one host and a
#                    run killed midway on another: one static page, read in headless
#                    Chromium (tests/fleet/fleet_page.py; its screenshot BUILD_DIR/fleet-page.png)
#
#   tests/fleet/fleet-test.sh BUILD_DIR
#
# KELVANE_FLEET_HOSTS sets the number of hosts (10; at least 6, host05 fails);
# KELVANE_FLEET_KEEP=1 keeps the scratch directory. Exit 77: ansible-playbook
# or sshd is missing (apt-get install ansible-core openssh-server).
set -euo pipefail
# Ansible refuses a standard input that is not blocking, and the test runner's
# is shared with every test running beside this one (any of them may set it
# so): a description of our own.
exec </dev/null

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: fleet-test.sh BUILD_DIR}" && pwd)
count=${KELVANE_FLEET_HOSTS:-10}
failing=host05
sshd=/usr/sbin/sshd
snapshot="python3 $source_dir/tests/fleet/snapshot.py"
playbook=$source_dir/integrations/ansible/ansible_collections/kelvane/patching/playbooks/rollout.yml

for needed in ansible-playbook "$sshd" ssh ssh-keygen; do
  if ! command -v "$needed" >/dev/null; then
    echo "skipped: $needed is missing (apt-get install ansible-core openssh-server)"
    exit 77
  fi
done
for program in kelvane kelvane-frontend kelvane-query kelvane-remove kelvane-sample-server helpers/dialogue_proxy; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is not built"; exit 1; }
done
[ "$count" -ge 6 ] || { echo "FAIL: KELVANE_FLEET_HOSTS must be at least 6"; exit 1; }

# Short: ssh's control sockets live below it.
scratch=$(mktemp -d /tmp/kfleet.XXXXXX)
lock=KelvaneFleet.$$
sshd_pid=
failures=0

host_names() { local i; for ((i = 1; i <= count; i++)); do printf 'host%02d\n' "$i"; done; }
host_dir() { echo "$scratch/hosts/$1"; }
product() { echo "$scratch/hosts/$1/product"; }

cleanup() {
  local host
  for host in $(host_names); do
    [ -x "$(host_dir "$host")/service/systemctl" ] && "$(host_dir "$host")/service/systemctl" stop || true
  done
  # ansible's ssh masters would outlive the test by their ControlPersist,
  # and with them their sessions of sshd.
  local master
  for master in "$scratch"/cp/*; do
    [ -S "$master" ] && ssh -F /dev/null -o ControlPath="$master" -O exit fleet 2>/dev/null || true
  done
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  if [ "${KELVANE_FLEET_KEEP:-0}" = 1 ]; then echo "kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

check() {  # check WHAT COMMAND...: notes a failure and goes on
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# --- sshd ---

mkdir -p "$scratch/ssh" "$scratch/cp"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$scratch/ssh/client_key"
cp "$scratch/ssh/client_key.pub" "$scratch/ssh/authorized_keys"

start_sshd() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$scratch/ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $scratch/ssh/host_key
PidFile $scratch/ssh/sshd.pid
AuthorizedKeysFile $scratch/ssh/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
MaxSessions 100
MaxStartups 100
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  # sshd run by root wants its privilege separation folder /run/sshd, which
  # only the system's start of the service makes: a /run of its own, in a
  # mount namespace of its own, leaves the system's untouched.
  # Where no namespace may be made (some containers), the folder is made
  # where the system's start would make it.
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ] && ! unshare --mount --propagation private true 2>/dev/null; then
    mkdir -p -m 755 /run/sshd
  fi
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    unshare --mount --propagation private sh -c \
      'mount -t tmpfs -o size=1m,mode=755 kelvane-fleet /run && mkdir /run/sshd && exec "$0" "$@"' \
      "$sshd" -D -e -f "$scratch/ssh/sshd_config" 2>"$scratch/ssh/sshd.log" &
  else
    "$sshd" -D -e -f "$scratch/ssh/sshd_config" 2>"$scratch/ssh/sshd.log" &
  fi
  sshd_pid=$!
  ssh_port=$port
  local i
  for ((i = 0; i < 100; i++)); do
    if ssh -F /dev/null -p "$port" -i "$scratch/ssh/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile="$scratch/ssh/known_hosts" "$(id -un)@127.0.0.1" true 2>/dev/null; then
      return 0
    fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  return 1
}
started=0
for attempt in 1 2 3; do  # the port may be taken between its choice and sshd's bind
  if start_sshd; then started=1; break; fi
done
if [ $started = 0 ]; then
  echo "FAIL: sshd did not start:"
  cat "$scratch/ssh/sshd.log"
  exit 1
fi

# --- the hosts ---

# The sample's spec files with a lock of this run's: nothing else on the
# machine is stopped through it. Each host's server holds a lock of its own
# and runs as the service kelvane-sample of its own service manager.
sed "s/^\(\.*\)LockName=KelvaneSampleServer$/\1LockName=$lock/" "$source_dir/examples/base.hive" >"$scratch/base.hive"
sed "s/^\(\.*\)LockName=KelvaneSampleServer$/\1LockName=$lock/" "$source_dir/examples/patch.hive" >"$scratch/patch.hive"
grep -q "LockName=$lock" "$scratch/patch.hive" || { echo "FAIL: no LockName in the sample's patch.hive"; exit 1; }

host_env() {  # the environment a host's runs have
  local h
  h=$(host_dir "$1")
  echo "KELVANE_REGISTRY=$h/registry.hive KELVANE_SYSTEM_DIR=$h/system KELVANE_SYSTEMCTL=$h/service/systemctl"
}

make_host() {
  local host=$1 h p
  h=$(host_dir "$host")
  p=$(product "$host")
  mkdir -p "$p/bin" "$p/conf" "$h/system" "$h/service"
  cp "$build/kelvane-sample-server" "$p/bin/"
  printf '# Kelvane Sample Server configuration (as shipped to %s)\nport=7100\n' "$host" >"$p/conf/server.conf"
  printf 'SOFTWARE\n.Kelvane Sample\n..Server\n...InstallDir=%s\n' "${p//\//\\}" >"$h/registry.hive"
  cat >"$h/service/systemctl" <<EOF
#!/bin/sh
here=$h/service
for argument; do printf '[%s]' "\$argument"; done >> "\$here/calls"
echo >> "\$here/calls"
running() { kill -0 "\$(cat "\$here/server.pid" 2>/dev/null)" 2>/dev/null; }
case \$1 in
show) echo LoadState=loaded
  if running; then echo ActiveState=active; else echo ActiveState=inactive; fi;;
stop) if running; then kill "\$(cat "\$here/server.pid")"
        for i in 1 2 3 4 5 6 7 8 9 10; do running || break; sleep 0.1; done; fi;;
start) running || $p/bin/kelvane-sample-server --daemon --lock $lock.$host \\
         --pid-file "\$here/server.pid" --log "\$here/server.log" > /dev/null;;
*) exit 2;;
esac
EOF
  chmod 755 "$h/service/systemctl"
  # The base, as the product's own installer left it; then the server runs.
  if ! env $(host_env "$host") "$build/kelvane-frontend" --package "$source_dir/examples/package/base" \
      --set SILENT=yes --set BACKUP=yes --set "INSTALLDIR=$p" "$scratch/base.hive" >"$h/base.log" 2>&1; then
    echo "FAIL: the base installation of $host:"
    cat "$h/base.log"
    exit 1
  fi
  "$h/service/systemctl" start --no-block -- kelvane-sample
}

server_running() {
  local pid
  pid=$(cat "$(host_dir "$1")/service/server.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null
}

for host in $(host_names); do make_host "$host"; done

# --- ansible ---

{
  echo "kelvane:"
  echo "  hosts:"
  for host in $(host_names); do
    h=$(host_dir "$host")
    echo "    $host:"
    echo "      kelvane_install_dir: $(product "$host")"
    echo "      kelvane_environment:"
    echo "        KELVANE_REGISTRY: $h/registry.hive"
    echo "        KELVANE_SYSTEM_DIR: $h/system"
    echo "        KELVANE_SYSTEMCTL: $h/service/systemctl"
  done
  echo "  vars:"
  echo "    ansible_host: 127.0.0.1"
  echo "    ansible_port: $ssh_port"
  echo "    ansible_user: $(id -un)"
  echo "    ansible_ssh_private_key_file: $scratch/ssh/client_key"
  echo "    ansible_ssh_common_args: -F /dev/null -o UserKnownHostsFile=$scratch/ssh/known_hosts -o StrictHostKeyChecking=no"
  echo "    ansible_python_interpreter: /usr/bin/python3"
  echo "    kelvane_bin_dir: $build"
} >"$scratch/inventory.yml"

# Nothing of the user's ansible setup is read or written.
: >"$scratch/ansible.cfg"
export ANSIBLE_CONFIG=$scratch/ansible.cfg ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/ansible/tmp
export ANSIBLE_REMOTE_TEMP=$scratch/remote-tmp ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/cp
export ANSIBLE_COLLECTIONS_PATH=$source_dir/integrations/ansible ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False
export ANSIBLE_PIPELINING=True ANSIBLE_FORKS=10 ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_RETRY_FILES_ENABLED=False ANSIBLE_DEPRECATION_WARNINGS=False

runs=0
play() {  # play NAME ARGS...: one ansible-playbook run; its output in NAME.log, its code in $played
  local name=$1; shift
  runs=$((runs + 1))
  played=0
  ansible-playbook -i "$scratch/inventory.yml" "$playbook" -e "kelvane_spec=$scratch/patch.hive" \
    -e "kelvane_package=$source_dir/examples/package/patch" "$@" >"$scratch/$name.log" 2>&1 || played=$?
  echo "== $name: ansible-playbook exit code $played"
  last_log=$scratch/$name.log
}

recap() {  # recap HOST FIELD: the field of the host's PLAY RECAP line, "-" when it has none
  local line
  line=$(grep -E "^$1 +: " "$last_log" | tail -n 1) || { echo -; return; }
  sed -E "s/.*[[:space:]]$2=([0-9]+).*/\1/" <<<"$line"
}

total() {  # total FIELD: summed over the hosts' recap lines
  local sum=0 host value
  for host in $(host_names); do
    value=$(recap "$host" "$1")
    [ "$value" = - ] || sum=$((sum + value))
  done
  echo $sum
}

patches() {  # the patches that kelvane-query lists for the host
  env $(host_env "$1") "$build/kelvane-query" --json "$(product "$1")" | $snapshot --patches
}

state() {  # state ROOT [--skip PATH]...: an installation, its catalog and registry below ROOT
  local root=$1; shift
  $snapshot "$root/product" "$@"
  echo "== system"
  $snapshot "$root/system"
  echo "== registry"
  cat "$root/registry.hive"
}

save_states() {  # save_states TAG: a copy of each host's state
  local host h
  for host in $(host_names); do
    h=$(host_dir "$host")
    rm -rf "$h/saved/$1"
    mkdir -p "$h/saved/$1"
    cp -a "$h/product" "$h/system" "$h/registry.hive" "$h/saved/$1/"
  done
}

same_state() {  # same_state HOST TAG [--skip PATH]...: the host's state as saved
  local host=$1 tag=$2 h; shift 2
  h=$(host_dir "$host")
  if ! diff -u <(state "$h/saved/$tag" "$@") <(state "$h" "$@") >"$h/$tag.diff"; then
    cat "$h/$tag.diff"
    return 1
  fi
}

every_host() {  # every_host COMMAND ARGS...: COMMAND HOST ARGS... for each host
  local host ok=0
  for host in $(host_names); do "$1" "$host" "${@:2}" || { echo "  ($host)"; ok=1; }; done
  return $ok
}

has_patch() { patches "$1" | grep -qx SP1; }
lacks_patch() { ! patches "$1" | grep -qx SP1; }
said() { grep -qF -- "$1" "$last_log" || { echo "  not in $last_log: $1"; return 1; }; }
reported() { said "$1: $2"; }
no_stop_calls() { ! grep -q '^\[stop\]' "$(host_dir "$1")/service/calls"; }
mark_calls() {  # notes where each host's service calls stand
  local host
  for host in $(host_names); do wc -c <"$(host_dir "$host")/service/calls" >"$(host_dir "$host")/calls.mark"; done
}
calls_since_mark() { tail -c +$(($(cat "$(host_dir "$1")/calls.mark") + 1)) "$(host_dir "$1")/service/calls"; }
stopped_and_started() {  # since the mark: stopped, then started, and running now
  calls_since_mark "$1" | tr '\n' ' ' |
    grep -q '\[stop\]\[--no-block\]\[--\]\[kelvane-sample\] .*\[start\]\[--no-block\]\[--\]\[kelvane-sample\]' &&
    server_running "$1"
}
reported_installed() { reported "$1" "SP1 is installed in $(product "$1"): nothing to do"; }
same_state_files() { same_state "$1" base "${files_only[@]}"; }
reported_plan() { reported "$1" "would install SP1 into $(product "$1"): core 1 -> 2 (upgrade)"; }
recap_is() { [ "$(recap "$1" "$2")" = "$3" ] || { echo "  $1 $2=$(recap "$1" "$2"), not $3"; return 1; }; }
show_log_on_failure() { [ $failures -eq 0 ] || { echo "---- $last_log"; cat "$last_log"; }; }

begin=$SECONDS

# Check mode: every host shows its plan; nothing is changed or stopped.
save_states base
play check --check
before=$failures
check "check mode: the playbook succeeds" test $played -eq 0
check "check mode: changed on every host" test "$(total changed)" -eq "$count"
check "check mode: each host shows its plan" every_host reported_plan
check "check mode: every host byte for byte as before" every_host same_state base
check "check mode: no service stopped" every_host no_stop_calls
[ $failures -eq $before ] || show_log_on_failure

# The first run installs SP1 everywhere; each server was stopped and runs again.
files_only=(--skip .manifest.hive --skip .backups --skip logs --skip var --skip conf/server.conf.before-SP1)
mark_calls
play first
before=$failures
check "first run: the playbook succeeds" test $played -eq 0
check "first run: changed=$count" test "$(total changed)" -eq "$count"
check "first run: SP1 installed on every host" every_host has_patch
check "first run: each server stopped and started again" every_host stopped_and_started
[ $failures -eq $before ] || show_log_on_failure
save_states patched

# The second run finds SP1 in place and touches nothing.
play second
before=$failures
check "second run: the playbook succeeds" test $played -eq 0
check "second run: changed=0" test "$(total changed)" -eq 0
check "second run: every host reports SP1 installed" every_host reported_installed
check "second run: every host byte for byte as after the first" every_host same_state patched
[ $failures -eq $before ] || show_log_on_failure

# state=absent takes SP1 off: the product's files are the base's again
# (what the patch's scripts left, the log, the records and backups aside).
mark_calls
play absent -e kelvane_state=absent
before=$failures
check "absent: the playbook succeeds" test $played -eq 0
check "absent: changed=$count" test "$(total changed)" -eq "$count"
check "absent: SP1 off every host" every_host lacks_patch
check "absent: the files as before SP1" every_host same_state_files
check "absent: each server stopped and started again" every_host stopped_and_started
[ $failures -eq $before ] || show_log_on_failure

play absent-again -e kelvane_state=absent
before=$failures
check "absent again: the playbook succeeds" test $played -eq 0
check "absent again: changed=0" test "$(total changed)" -eq 0
[ $failures -eq $before ] || show_log_on_failure

# One host whose PostInstall fails (a file where the script wants its
# folder), in the second of the batches of three: it fails and is put back;
# its batch's others are patched, and no later batch starts.
p=$(product $failing)
rm -rf "$p/var"
echo "a file where the script wants its folder" >"$p/var"
save_states before-failure
mark_calls
play failure -e kelvane_serial=3 -e kelvane_max_fail_percentage=0 -e "kelvane_report_dir=$scratch/report"
before=$failures
check "failure: the playbook fails" test $played -ne 0
check "failure: $failing reports failed" recap_is $failing failed 1
check "failure: $failing says why it failed" \
  reported $failing "the installation of SP1 failed, and everything was put back: kelvane ended with exit code 4; Execution failed (4): the PostInstall script 1 of component web"
check "failure: $failing says what was put back" \
  said "package). The installation failed and was undone: "
check "failure: $failing byte for byte as before (the log and the PreInstall's copy aside)" \
  same_state $failing before-failure --skip logs/install.log --skip conf/server.conf.before-SP1
check "failure: $failing lacks SP1, its server stopped and started again" \
  eval "lacks_patch $failing && stopped_and_started $failing"
for ((i = 1; i <= count; i++)); do
  host=$(printf 'host%02d' "$i")
  [ $host = $failing ] && continue
  if [ $i -le 6 ]; then
    check "failure: $host of the first two batches is patched" eval "recap_is $host changed 1 && has_patch $host"
  else
    check "failure: $host of a later batch is not started" \
      eval "recap_is $host ok - && lacks_patch $host && same_state $host before-failure && ! calls_since_mark $host | grep -q ."
  fi
done
[ $failures -eq $before ] || show_log_on_failure

# The fleet's page after that rollout, from the facts gathered and the
# outcomes the rollout kept, read back in headless Chromium; its
# screenshot stays in the build tree. One patched host has a file changed
# by hand since (drift), and one of the later batches a run of SP1 killed
# midway (an unfinished run: its journal, and core's files already SP1's).
before=$failures
drifting=host02
echo "changed by hand" >>"$(product $drifting)/web/index.html"
killed=host08
killed_run=0
env $(host_env $killed) KELVANE_PROXY_TARGET="$build/kelvane" KELVANE_PROXY_KILL=frontend \
  KELVANE_PROXY_KILL_AT_TEXT="<EXTRACTFILE src='web\\help.html'" \
  "$build/kelvane-frontend" --kelvane "$build/helpers/dialogue_proxy" --package "$source_dir/examples/package/patch" \
  --set SILENT=yes --set BACKUP=yes --set "INSTALLDIR=$(product $killed)" "$scratch/patch.hive" \
  >"$(host_dir $killed)/killed.log" 2>&1 || killed_run=$?
check "report: the run on $killed is killed midway, its journal left" \
  eval "[ $killed_run -eq 137 ] && [ -f '$(product $killed)/.kelvane-txn/journal' ]"
runs=$((runs + 1))
played=0
ansible-playbook -i "$scratch/inventory.yml" "$(dirname "$playbook")/report.yml" -e "kelvane_report_dir=$scratch/report" \
  -e "kelvane_report_command=$build/kelvane-fleet-report" >"$scratch/report.log" 2>&1 || played=$?
last_log=$scratch/report.log
echo "== report: ansible-playbook exit code $played"
check "report: the playbook succeeds" test $played -eq 0
check "report: the page is written" test -s "$scratch/report/index.html"
check "report: the page loads nothing from outside itself" \
  eval "! grep -Eiq '<(script|link|img)[^>]+(src|href)=' '$scratch/report/index.html'"
page_result=0
/usr/bin/python3 "$source_dir/tests/fleet/fleet_page.py" "$scratch/report/index.html" "$build/fleet-page.png" "$count" \
  "$failing|failed|td.cause~Execution failed (4): the PostInstall script 1 of component web" \
  "$drifting|drift|td.drift .count=1|td.drift li=S.5 web\\index.html|td.unfinished=" \
  "$killed|unfinished drift|td.unfinished~an unfinished run left its journal $(product $killed)/.kelvane-txn|td.drift .count=3|td.drift~..5 lib\\core.dat" \
  >"$scratch/page.log" 2>&1 || page_result=$?
sed 's/^/  /' "$scratch/page.log"
if [ $page_result -eq 77 ]; then
  echo "skipped: the page in Chromium ($(tail -n 1 "$scratch/page.log"))"
else
  check "report: the page read in headless Chromium shows the fleet, the failure's cause, drift, the unfinished run and the filters' effect" \
    test $page_result -eq 0
fi
[ $failures -eq $before ] || show_log_on_failure

echo "$runs playbook runs on $count hosts in $((SECONDS - begin)) s"
if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
