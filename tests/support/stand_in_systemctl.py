#!/usr/bin/python3
"""systemctl, and the system's and every account's user manager behind it, for a root where
systemd cannot run as init. Installed as /usr/bin/systemctl in that root. It starts a
service unit's program as its unit says (ExecStart=, User=, SupplementaryGroups=,
Environment=, WorkingDirectory=, ConditionUser=), with /etc/systemd/system for the system
manager and /etc/systemd/user for the user managers, which run for every ordinary account.
It answers as systemd does where the tests look (is-active, a unit that is not there), and
records every call in /run/stand-in/calls.

`systemctl --serve`, started once in the root, is the managers: every other call asks it, so
that the programs it starts are its children, not children of the program that called
systemctl (which may end its children when it ends, as vellix's setup does)."""
import os
import contextlib
import grp
import io
import json
import pwd
import signal
import socket
import subprocess
import sys
import threading
import time

STATE = "/run/stand-in"
MANAGER = os.path.join(STATE, "manager.sock")


def unit_values(path):
    """Key -> its values in a unit file."""
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if value and not key.startswith("#"):
                values.setdefault(key, []).append(value)
    return values


def pid_file(scope, unit):
    return os.path.join(STATE, f"{scope}-{unit}.pid")


def running(scope, unit):
    """The pid of the unit's program, or None."""
    try:
        pid = int(open(pid_file(scope, unit)).read())
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return None if state in "ZX" else pid
    except (OSError, ValueError):
        return None


def ready(scope, unit):
    """Whether the unit runs, and has said it is ready if it is of Type=notify."""
    return running(scope, unit) is not None and not os.path.exists(os.path.join(STATE, f"{scope}-{unit}.starting"))


def hear_ready(scope, unit, pid, listening):
    """READY=1 on the unit's notify socket ends its start."""
    listening.settimeout(1)
    while running(scope, unit) == pid:
        try:
            if b"READY=1" in listening.recv(4096):
                os.remove(os.path.join(STATE, f"{scope}-{unit}.starting"))
                return
        except socket.timeout:
            pass


def stop(scope, unit):
    pid = running(scope, unit)
    if pid:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            if not running(scope, unit):
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
    if os.path.exists(pid_file(scope, unit)):
        os.remove(pid_file(scope, unit))


def start(scope, unit, path, account):
    if running(scope, unit) or not unit.endswith(".service"):
        return
    values = unit_values(path)
    if account is None:
        account = pwd.getpwnam(values.get("User", ["root"])[0])
    elif values.get("ConditionUser", [str(account.pw_uid)])[0] != str(account.pw_uid):
        return
    env = {"PATH": "/usr/bin:/bin", "HOME": account.pw_dir, "USER": account.pw_name, "LOGNAME": account.pw_name}
    if scope != "system":
        env["XDG_RUNTIME_DIR"] = runtime = f"/run/user/{account.pw_uid}"
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chown(runtime, account.pw_uid, account.pw_gid)
    for folder in values.get("RuntimeDirectory", []):
        os.makedirs(f"/run/{folder}", mode=0o755, exist_ok=True)
        os.chown(f"/run/{folder}", account.pw_uid, account.pw_gid)
    notify = values.get("Type", ["simple"])[0] == "notify"
    if notify:
        env["NOTIFY_SOCKET"] = os.path.join(STATE, f"{scope}-{unit}.notify")
        if os.path.exists(env["NOTIFY_SOCKET"]):
            os.remove(env["NOTIFY_SOCKET"])
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listening.bind(env["NOTIFY_SOCKET"])
        os.chmod(env["NOTIFY_SOCKET"], 0o777)
        open(os.path.join(STATE, f"{scope}-{unit}.starting"), "w").close()
    for assignment in values.get("Environment", []):
        key, _, value = assignment.strip('"').partition("=")
        env[key] = value
    groups = [str(grp.getgrnam(g).gr_gid) for g in " ".join(values.get("SupplementaryGroups", [])).split()]
    command = values["ExecStart"][0]
    program, _, arguments = command[1:].partition('"') if command.startswith('"') else command.partition(" ")
    argv = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
            f"--groups={','.join(groups)}" if groups else "--clear-groups", "--", program, *arguments.split()]
    with open(os.path.join(STATE, f"{scope}-{unit}.log"), "ab") as log:
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 cwd=values.get("WorkingDirectory", ["/"])[0], start_new_session=True)
    with open(pid_file(scope, unit), "w") as f:
        f.write(str(child.pid))
    if notify:
        threading.Thread(target=hear_ready, args=(scope, unit, child.pid, listening), daemon=True).start()


def main(args):
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, "calls"), "a") as f:
        f.write("systemctl " + " ".join(args) + "\n")
    scope, quiet, words = "system", False, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--user":
            scope = "user"
        elif a in ("-M", "--machine"):
            i += 1
            scope = args[i]
        elif a == "--quiet":
            quiet = True
        elif a == "--version":
            print("systemd 252 (252)")
            return 0
        elif not a.startswith("-"):
            words.append(a)
        i += 1
    if not words:
        return 0
    verb, units = words[0], words[1:]
    account = None
    folder = "/etc/systemd/system"
    if scope != "system":
        if scope == "user":
            return 0  # root's own user manager: nothing of the station's runs there
        name = scope.rstrip("@")
        account = pwd.getpwuid(int(name)) if name.isdigit() else pwd.getpwnam(name)
        scope = f"user-{account.pw_uid}"
        folder = "/etc/systemd/user"
    code = 0
    for unit in units:
        path = os.path.join(folder, unit)
        if verb == "is-active":
            if unit.startswith("user@") and scope == "system":
                uid = unit[len("user@"):-len(".service")]
                active = uid.isdigit() and int(uid) >= 1000
            else:
                active = ready(scope, unit)
            if not quiet:
                print("active" if active else "inactive")
            code = code or (0 if active else 3)
        elif verb in ("start", "restart", "try-restart", "stop") and not os.path.exists(path):
            print(f"Failed to {verb} {unit}: Unit {unit} not found.", file=sys.stderr)
            code = 5
        elif verb == "start":
            start(scope, unit, path, account)
        elif verb == "stop":
            stop(scope, unit)
        elif verb == "restart" or (verb == "try-restart" and running(scope, unit)):
            stop(scope, unit)
            start(scope, unit, path, account)
    return code


def serve():
    os.makedirs(STATE, exist_ok=True)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # the units' programs leave no zombies
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(MANAGER)
    server.listen(16)
    while True:
        connection, _ = server.accept()
        with connection, connection.makefile("rw") as f:
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    code = main(json.loads(f.readline()))
                except Exception as e:  # a call the stand-in cannot answer says why
                    print(f"stand-in systemctl: {e!r}", file=sys.stderr)
                    code = 1
            f.write(json.dumps({"code": code, "out": out.getvalue(), "err": err.getvalue()}) + "\n")


def ask(args):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(MANAGER)
        with s.makefile("rw") as f:
            f.write(json.dumps(args) + "\n")
            f.flush()
            reply = json.loads(f.readline())
    sys.stdout.write(reply["out"])
    sys.stderr.write(reply["err"])
    return reply["code"]


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    sys.exit(ask(sys.argv[1:]))
