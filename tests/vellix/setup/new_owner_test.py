#!/usr/bin/env python3
"""A new owner's station goes on the air at once: `vellix --install` and then
`vellix --set-owner kim` as root in a throwaway root (a mount namespace whose account files
add the owners "ham" and "kim"; the data folder, unit folders and product file moved into a
temporary folder), with the real `vellix` and `vellix-broker` and kim's own spotter engine
running as kim. systemd is stood in for by this test: the system manager and every
account's user manager start a unit's program as the unit says (ExecStart=, User=,
SupplementaryGroups=, Environment=, Type=notify, ConditionUser=, WorkingDirectory=), so
the service runs as its account and each broker as its owner. Kim never logs in: the
change of owner itself must start kim's broker, and a listener then hears kim's receiver.

Usage: new_owner_test.py BIN_DIR (as root; exits 77 when it cannot run here)
"""
import glob
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from stand_in_systemctl import unit_values  # noqa: E402
from vellix_station import Listener, Programs, Station, free_port, station_folders, wait_for  # noqa: E402

DIAL = 14074000
TUNE = [{"t": "tune", "f": DIAL, "mode": "USB", "bw": 2800}, {"t": "listen", "on": True, "codec": "pcm"}]
OWNERS = {"ham": 1500, "kim": 1501}

# Every call is recorded; starts and stops go to the managers, which run in the test.
SYSTEMCTL = r'''#!/usr/bin/python3
import os, sys
root = os.environ["STAND_IN_ROOT"]
args = sys.argv[1:]
with open(root + "/calls", "a") as f:
    f.write("systemctl " + " ".join(args) + "\n")
def ask(line):
    with open(root + "/managers", "w") as f:
        f.write(line + "\n")
if args[:1] == ["--user"] and args[3:4] in (["start"], ["try-restart"]):
    ask(("user " if args[3] == "start" else "user-restart ") + args[2].rstrip("@") + " " + args[4])
elif args[:2] == ["--quiet", "is-active"] and args[2].startswith("user@"):
    pass  # every account's user manager runs
elif args[:1] == ["try-restart"]:
    ask("restart " + args[-1])
elif args[:1] == ["is-active"]:
    try:
        print(open(root + "/state").read().strip())
    except OSError:
        print("inactive")
elif args[:1] in (["start"], ["stop"]):
    ask(args[0] + " " + args[-1])
'''
LOGINCTL = '#!/bin/sh\necho "loginctl $*" >> "$STAND_IN_ROOT/calls"\n[ "$1" = show-user ] && exit 1\nexit 0\n'
USERADD = ('#!/bin/sh\necho "vellix:x:990:990:Vellix web SDR:/nonexistent:/usr/sbin/nologin" >> /etc/passwd\n'
           'echo "vellix:x:990:" >> /etc/group\n')


class Managers:
    """The system manager and the accounts' user managers, reading what the stand-in
    systemctl asks of them from a FIFO."""

    def __init__(self, root, log):
        self.root, self.log = root, log
        self.running = {}  # "system" or an account name -> Popen
        os.mkfifo(root + "/managers")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(root + "/notify")
        os.chmod(root + "/notify", 0o777)
        self.state("inactive")
        threading.Thread(target=self._serve, daemon=True).start()
        threading.Thread(target=self._ready, daemon=True).start()

    def state(self, text):
        with open(self.root + "/state", "w") as f:
            f.write(text + "\n")

    def _ready(self):
        while True:
            if b"READY=1" in self.notify.recv(4096):
                self.state("active")

    def _serve(self):
        while True:
            with open(self.root + "/managers") as f:
                for line in f:
                    words = line.split()
                    if words[0] == "user":
                        self._user(words[1], words[2])
                    elif words[0] == "start":
                        self._system_start()
                    elif words[0] == "stop":
                        self._system_stop()
                    elif words[0] == "restart" and "system" in self.running:
                        self._system_stop()
                        self._system_start()
                    elif words[0] == "user-restart":
                        self._user_restart(words[1], words[2])

    def _start(self, who, unit, account, groups, env):
        program = re.match(r'"([^"]+)"(.*)', unit["ExecStart"][0])
        argv = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                f"--groups={','.join(str(g) for g in groups)}" if groups else "--clear-groups",
                "--", program.group(1), *program.group(2).split()]
        log = open(os.path.join(self.log, who + ".log"), "ab")
        self.running[who] = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                             cwd=unit.get("WorkingDirectory", ["/"])[0])
        log.close()

    def _system_start(self):
        unit = unit_values(self.root + "/units/vellix.service")
        env = {"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": self.root + "/notify"}
        for assignment in unit.get("Environment", []):
            key, _, value = assignment.strip('"').partition("=")
            env[key] = value
        groups = [pwd.getpwnam(g).pw_gid for g in unit.get("SupplementaryGroups", [])]
        self.state("activating")
        self._start("system", unit, pwd.getpwnam(unit["User"][0]), groups, env)

        def watch(p):
            p.wait()
            if self.running.get("system") is p:
                self.state("failed")
        threading.Thread(target=watch, args=(self.running["system"],), daemon=True).start()

    def _system_stop(self):
        p = self.running.pop("system", None)
        if p:
            p.terminate()
            p.wait(10)
        self.state("inactive")

    def _user_restart(self, name, unit_name):
        """A unit that runs is stopped and started again; one that does not stays so."""
        account = pwd.getpwuid(int(name)) if name.isdigit() else pwd.getpwnam(name)
        p = self.running.get(account.pw_name)
        if p and p.poll() is None:
            p.terminate()
            p.wait(10)
            self._user(name, unit_name)

    def _user(self, name, unit_name):
        account = pwd.getpwuid(int(name)) if name.isdigit() else pwd.getpwnam(name)
        name = account.pw_name
        unit = unit_values(os.path.join(self.root, "user-units", unit_name))
        if unit["ConditionUser"][0] != str(account.pw_uid):
            return
        if name in self.running and self.running[name].poll() is None:
            return
        self._start(name, unit, account, [], owner_env(self.root, name))

    def close(self):
        for p in self.running.values():
            if p.poll() is None:
                p.kill()
            p.wait()


def owner_env(root, name):
    """What an account's user manager gives the programs it starts (the machine-wide folder
    steered as for every program here)."""
    account = pwd.getpwnam(name)
    return {"PATH": "/usr/bin:/bin", "HOME": account.pw_dir, "USER": name, "LOGNAME": name,
            "XDG_RUNTIME_DIR": f"{root}/run-user/{account.pw_uid}", "PROGRAMDATA": f"{root}/programdata",
            "MORLITH_CALLSIGN_OFFLINE": "1"}


class OwnersSpotter(Station):
    """One spotter engine of `name`'s, run as that account (no service or broker of its own)."""

    def __init__(self, bin_dir, root, name):
        Programs.__init__(self, bin_dir, owner_env(root, name), "owners-spotter-")
        os.chmod(self.folder, 0o755)
        self.signals, self.engines = [], []
        uid = OWNERS[name]
        self.engine_wrapper = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]
        folder = self.places["control_sockets"]
        os.makedirs(folder, exist_ok=True)
        while folder != self.env["HOME"]:
            os.chown(folder, uid, uid)
            folder = os.path.dirname(folder)
        self._engine(0, DIAL, False)


def setup(root, *args):
    env = {"PATH": "/usr/bin:/bin", "PROGRAMDATA": f"{root}/programdata", "VELLIX_UNIT_DIR": f"{root}/units",
           "VELLIX_USER_UNIT_DIR": f"{root}/user-units", "VELLIX_PRODUCTS": f"{root}/etc-vellix/products",
           "VELLIX_SYSTEMCTL": f"{root}/tools/systemctl", "VELLIX_LOGINCTL": f"{root}/tools/loginctl",
           "VELLIX_USERADD": f"{root}/tools/useradd", "VELLIX_NFT": f"{root}/tools/no-nft", "STAND_IN_ROOT": root,
           "SUDO_UID": "1500"}
    run = subprocess.run([f"{root}/usr/bin/vellix", *args], env=env, capture_output=True, text=True, timeout=120)
    print(f"vellix {' '.join(args)}: {run.returncode}\n{run.stdout}{run.stderr}", flush=True)
    assert run.returncode == 0, "setup failed"
    return run.stdout


def running_as(program, uid):
    """Processes of `program` running as `uid`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == program and os.stat(f"/proc/{pid}").st_uid == uid:
                found.append(int(pid))
        except OSError:
            pass
    return found


def running_deleted(folder):
    """Processes whose program was a file in `folder` that is now deleted."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.startswith(folder) and exe.endswith(" (deleted)"):
            found.append((int(pid), exe))
    return found


def upgrade(root, bin_dir):
    """What dpkg does to the installed copy in an upgrade: the new files renamed over the
    old ones, then the package's postinst, which finds the units, the data folder and
    systemd where a system keeps them (the test's folders mounted there; a container's
    policy-rc.d, which forbids starting services, hidden). What it said."""
    for name in ("vellix", "vellix-broker"):
        shutil.copy(os.path.join(bin_dir, name), f"{root}/usr/bin/{name}.dpkg-new")
        os.rename(f"{root}/usr/bin/{name}.dpkg-new", f"{root}/usr/bin/{name}")
    data = os.path.dirname(glob.glob(f"{root}/programdata/*/owner")[0])
    postinst = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging", "vellix",
                            "postinst")
    in_place = ('mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && '
                'mount --bind "$1/units" /etc/systemd/system && mount --bind "$1/user-units" /etc/systemd/user && '
                'mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/Vellix && mount --bind "$2" /var/lib/Vellix && '
                '{ [ ! -e /usr/sbin/policy-rc.d ] || mount --bind /dev/null /usr/sbin/policy-rc.d; } && '
                'exec sh "$3" configure 0.96.0')
    env = {"PATH": f"{root}/tools:/usr/sbin:/usr/bin:/sbin:/bin", "STAND_IN_ROOT": root}
    run = subprocess.run(["unshare", "-m", "sh", "-c", in_place, "sh", root, data, postinst], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout + run.stderr


def inside(bin_dir, root):
    """The test, in the namespace with the test's account files."""
    managers = Managers(root, root)
    spotter = None
    try:
        first = setup(root, "--install")
        assert "station owner: ham (1500), who is signed in to this session\n" in first
        wait_for(lambda: running_as(f"{root}/usr/bin/vellix-broker", 1500), 60, "ham's broker")
        # The owner's settings: a free port, not listed, the receivers shared.
        port = free_port()
        places = station_folders(bin_dir, owner_env(root, "kim"))
        with open(places["web_sdr_settings"], "w") as f:
            json.dump({"network": {"port": port, "ice": []}, "directory": {"listed": False}, "attach": True}, f)
        os.chown(places["web_sdr_settings"], 990, 990)
        spotter = OwnersSpotter(bin_dir, root, "kim")
        changed = setup(root, "--set-owner", "kim")
        assert "station owner: kim (1501), was ham\n" in changed
        began = time.monotonic()
        wait_for(lambda: running_as(f"{root}/usr/bin/vellix-broker", 1501), 60,
                 "kim's broker:\n" + open(f"{root}/calls").read())
        assert not running_as(f"{root}/usr/bin/vellix-broker", 1500), "ham's broker still runs"

        def hears():
            listener = Listener(port, TUNE)
            try:
                wait_for(lambda: listener.binary.get(1, 0) >= 1 or listener.of("refused"), 20, "audio or a refusal")
                return listener.binary.get(1, 0) >= 1
            except (AssertionError, OSError):
                return False
            finally:
                listener.close()

        try:
            wait_for(hears, 90, "a listener hearing kim's receiver")
        except AssertionError:
            for log in (f"{root}/system.log", f"{root}/kim.log", places["service_log"], places["broker_log"]):
                if os.path.exists(log):
                    print(f"---- {log}\n" + open(log, errors="replace").read()[-3000:])
            raise
        print(f"a listener heard kim's receiver {time.monotonic() - began:.1f} s after the change of owner")

        # The packages upgraded over the running station: dpkg renames each new program over
        # the old one, then runs the package's postinst. Every station program then runs its
        # new file, kim's broker too, and a listener hears kim's receiver again.
        broker = f"{root}/usr/bin/vellix-broker"
        before = set(running_as(broker, 1501))
        said = upgrade(root, bin_dir)
        assert said == "", f"the upgrade said: {said}"
        began = time.monotonic()
        wait_for(lambda: running_as(broker, 1501) and not set(running_as(broker, 1501)) & before, 60,
                 "kim's new broker:\n" + open(f"{root}/calls").read())
        print(f"kim's broker ran the new program {time.monotonic() - began:.1f} s after the upgrade")
        stale = running_deleted(f"{root}/usr/bin/")
        assert not stale, f"programs still running a deleted file: {stale}"
        wait_for(hears, 90, "a listener hearing kim's receiver after the upgrade")
        print(f"a listener heard kim's receiver {time.monotonic() - began:.1f} s after the upgrade")
    finally:
        if spotter:
            spotter.close()
        managers.close()


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        inside(bin_dir, sys.argv[2])
        return
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        print("skipped: needs root and a mount namespace")
        sys.exit(77)
    root = tempfile.mkdtemp(prefix="new-owner-")
    try:
        os.chmod(root, 0o755)
        # A copy laid out as an installed one: setup stops what runs of its registered copies.
        os.makedirs(f"{root}/usr/bin")
        for name in ("vellix", "vellix-broker"):
            shutil.copy(os.path.join(bin_dir, name), f"{root}/usr/bin/{name}")
        # The page where the programs look for it beside their folder.
        page = station_folders(bin_dir, dict(os.environ))["web_sdr_page"]
        shutil.copytree(page, os.path.join(root, "usr", os.path.relpath(page, os.path.dirname(bin_dir))))
        os.makedirs(f"{root}/tools")
        for name, text in (("systemctl", SYSTEMCTL), ("loginctl", LOGINCTL), ("useradd", USERADD)):
            with open(f"{root}/tools/{name}", "w") as f:
                f.write(text)
            os.chmod(f"{root}/tools/{name}", 0o755)
        os.makedirs(f"{root}/programdata")
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            group = f.read()
        for name, uid in OWNERS.items():
            home = f"{root}/home/{name}"
            os.makedirs(home)
            os.chown(home, uid, uid)
            os.makedirs(f"{root}/run-user/{uid}", mode=0o700)
            os.chown(f"{root}/run-user/{uid}", uid, uid)
            passwd += f"{name}:x:{uid}:{uid}:{name}:{home}:/bin/sh\n"
            group += f"{name}:x:{uid}:\n"
        for name, text in (("passwd", passwd), ("group", group)):
            with open(f"{root}/{name}", "w") as f:
                f.write(text)
        run = subprocess.run(["unshare", "-m", "sh", "-c",
                              'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group && '
                              'exec /usr/bin/python3 "$2" "$3" "$1"', "sh", root, os.path.abspath(__file__), bin_dir],
                             timeout=600)
        if run.returncode != 0:
            print("FAIL")
            sys.exit(1)
        print("PASS")
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
