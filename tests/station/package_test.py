#!/usr/bin/python3
"""The two Debian packages as a station owner gets them: made by cpack from the built
tree (nothing is rebuilt), listed, checked by lintian and hardening-check, unpacked into a
folder, and the unpacked programs run from there: their versions, the engine decoding a
recording the installed morlith-iq-synth made, vellix serving its installed page, and the
units the installed programs write accepted by systemd-analyze with their real paths.
Then installed with apt into a root of their own (this system under a copy-on-write
layer), set up, removed and purged there: nothing of theirs is left.

usage: package_test.py BUILD_DIR SOURCE_DIR
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station import BUILD, SOURCE, project_version, read  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from vellix_station import free_port  # noqa: E402


def run(argv, timeout=240, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{argv} ended with {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return r


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.tmp = tempfile.TemporaryDirectory(prefix="morlith-packages-")
        cls.dir = cls.tmp.name
        os.chmod(cls.dir, 0o755)  # the service account walks into the unpacked tree
        out = os.path.join(cls.dir, "debs")
        run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], timeout=900)
        cls.debs = {}
        for name in ("morlith", "vellix"):
            found = glob.glob(os.path.join(out, f"{name}_{cls.version}_*.deb"))
            assert len(found) == 1, (name, os.listdir(out))
            cls.debs[name] = found[0]
        cls.root = os.path.join(cls.dir, "root")
        for deb in cls.debs.values():
            run(["dpkg-deb", "-x", deb, cls.root])
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name, field):
        return run(["dpkg-deb", "-f", self.debs[name], field]).stdout.strip()

    def contents(self, name):
        return run(["dpkg-deb", "--contents", self.debs[name]]).stdout

    def test_contents_in_their_fhs_places(self):
        want = {
            "morlith": ["./usr/bin/morlith", "./usr/bin/morlithw -> morlith", "./usr/bin/tovrek", "./usr/bin/vorq-rx",
                        "./usr/bin/morlith-gui", "./usr/bin/morlith-iq-synth",
                        "./usr/share/man/man1/morlith-iq-synth.1.gz", "./usr/libexec/morlith/morlith-service",
                        "./usr/libexec/morlith/morlith-launch", "./usr/share/morlith/radios.conf",
                        "./usr/lib/udev/rules.d/60-morlith.rules", "./usr/share/applications/morlith-gui.desktop",
                        "./usr/share/icons/hicolor/scalable/apps/morlith.svg", "./usr/share/man/man1/morlith.1.gz",
                        "./usr/share/man/man1/morlith-gui.1.gz", "./usr/share/doc/morlith/copyright",
                        "./usr/share/doc/morlith/changelog.gz"],
            "vellix": ["./usr/bin/vellix", "./usr/bin/vellix-broker", "./usr/bin/vellix-settings",
                       "./usr/share/vellix/www/index.html", "./usr/share/vellix/www/main.js",
                       "./usr/share/applications/vellix-settings.desktop",
                       "./usr/share/icons/hicolor/scalable/apps/vellix.svg", "./usr/share/man/man1/vellix.1.gz",
                       "./usr/share/doc/vellix/copyright", "./usr/share/doc/vellix/changelog.gz"],
        }
        for name, paths in want.items():
            listing = self.contents(name)
            for path in paths:
                self.assertRegex(listing, r"\s" + re.escape(path) + r"$|\s" + re.escape(path) + r"\n", name)
            # No test program, benchmark or build path in a package, and no shared library:
            # the GPU library needs CUDA's libcufft.so.12, which no Debian package provides.
            for part in ("_tests", "bench", "fake", "stand-in", ".a\n", "libmorlith-gpu"):
                self.assertNotIn(part, listing, name)
            self.assertNotRegex(listing, r"\.so(\.[0-9]+)*(\n|$)", name)
            self.assertNotIn(BUILD, listing)
        for program in ("bin/morlith", "bin/vellix", "bin/morlith-gui", "libexec/morlith/morlith-service"):
            described = run(["file", "-b", os.path.join(self.usr, program)]).stdout
            self.assertIn("stripped", described.replace("not stripped", "NOT"), program)

    def test_control_fields_name_what_the_station_runs(self):
        self.assertEqual(self.field("morlith", "Version"), self.version)
        self.assertEqual(self.field("vellix", "Version"), self.version)
        self.assertIn(f"morlith (= {self.version})", self.field("vellix", "Depends"))
        named = ",".join(self.field(n, f) for n in ("morlith", "vellix") for f in ("Depends", "Recommends"))
        names = {re.sub(r"\s*\(.*", "", p).strip() for p in named.split(",")}
        running = run([os.path.join(SOURCE, "scripts/install-deps.sh"), "--list", "run"]).stdout.split()
        for package in running:
            self.assertIn(package, names, "scripts/install-deps.sh run names it, the packages do not")
        for library in ("libc6", "libgtk-3-0", "libsqlite3-0"):
            self.assertIn(library, names)

    def test_lintian_finds_no_error(self):
        r = run(["lintian", "--no-tag-display-limit", *self.debs.values()], check=False, timeout=600)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)

    def packaged_programs(self):
        """Every ELF file the two packages install."""
        found = []
        for top, _, files in os.walk(self.usr):
            for name in files:
                path = os.path.join(top, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
        return sorted(found)

    def test_every_packaged_program_is_hardened(self):
        programs = self.packaged_programs()
        self.assertIn(os.path.join(self.usr, "bin/vellix"), programs)
        self.assertIn(os.path.join(self.usr, "libexec/morlith/morlith-launch"), programs)
        # Stack protector, _FORTIFY_SOURCE, PIE, RELRO and immediate binding: what Debian's
        # hardening=+all gives (control-flow protection is not among Debian 12's flags).
        launcher = os.path.join(self.usr, "libexec/morlith/morlith-launch")
        r = run(["hardening-check", "--nocfprotection", *(p for p in programs if p != launcher)], check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The launcher copies only into buffers whose size the compiler cannot know or has
        # proved, so no checked call of _FORTIFY_SOURCE can show in it: the rest must.
        r = run(["hardening-check", "--nocfprotection", "--nofortify", *programs])
        for program in programs:
            self.assertIn(program + ":\n Position Independent Executable: yes\n Stack protected: yes\n", r.stdout)

    def test_desktop_entries_and_changelogs_are_valid(self):
        for entry in glob.glob(os.path.join(self.usr, "share/applications/*.desktop")):
            r = run(["desktop-file-validate", entry], check=False)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), entry)
        for name in ("morlith", "vellix"):
            changelog = os.path.join(self.usr, "share/doc", name, "changelog.gz")
            parsed = run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"]).stdout.strip()
            self.assertEqual(parsed, self.version, name)

    def test_every_installed_program_shows_the_one_version(self):
        for program, first in (("bin/morlith", f"morlith version {self.version} - "),
                               ("bin/vellix", f"Vellix {self.version}\n"),
                               ("bin/vellix-broker", f"Vellix broker {self.version}\n"),
                               ("bin/tovrek", f"tovrek {self.version}\n"),
                               ("bin/vorq-rx", f"vorq-rx {self.version}\n"),
                               ("bin/morlith-gui", f"morlith-gui {self.version}\n"),
                               ("bin/vellix-settings", f"Vellix settings {self.version}\n"),
                               ("bin/morlith-iq-synth", f"morlith-iq-synth {self.version}\n"),
                               ("libexec/morlith/morlith-service", f"morlith-service {self.version}\n")):
            r = run([os.path.join(self.usr, program), "--version"], env={"PATH": "/usr/bin:/bin", "HOME": self.dir})
            self.assertTrue(r.stdout.startswith(first), (program, r.stdout))

    def test_installed_engine_decodes_a_recording_with_its_installed_data(self):
        """The README's main job as it gives it for the installed packages: the installed
        morlith-iq-synth makes the recording, the installed engine decodes it."""
        work = os.path.join(self.dir, "decode")
        os.makedirs(work)
        text = read(os.path.join(SOURCE, "README.md"))
        block = re.search(r"^The main job from the installed packages.*\n\n((?:    .*\n)+)", text, re.M).group(1)
        commands = [shlex.split(c) for c in block.replace("\\\n", " ").splitlines()]
        self.assertEqual([c[0] for c in commands], ["morlith-iq-synth", "morlith"])
        env = {"PATH": "/usr/bin:/bin", "LOCALAPPDATA": os.path.join(work, "state"),
               "APPDATA": os.path.join(work, "config"), "MORLITH_CALLSIGN_OFFLINE": "1"}
        for command in commands:
            r = run([os.path.join(self.usr, "bin", command[0]), *command[1:]], env=env, cwd=work)
        self.assertIn("CQ K1ABC FN42", read(os.path.join(work, "ALL.TXT")), r.stderr)
        # Its radio list is the installed one.
        r = run([os.path.join(self.usr, "bin", "morlith"), "--backend", "rtl-sdr", "--list-devices"], env=env,
                check=False)
        self.assertNotIn("is not installed", r.stdout + r.stderr)

    def test_installed_service_serves_its_installed_page(self):
        # Other cases running beside this one may take the chosen port between its choice and
        # the service's bind: then the service says so and another port is tried.
        for attempt in range(3):
            page, waited, code, said = self.serve_once(attempt)
            if page is not None or "another program is using it" not in said:
                break
        self.assertEqual(page, read(os.path.join(self.usr, "share/vellix/www/index.html"), "rb"),
                         f"after {waited:.1f} s, vellix ended with {code}:\n{said}")

    def serve_once(self, attempt):
        work = os.path.join(self.dir, f"serve-{attempt}")
        os.makedirs(os.path.join(work, "run"))
        port = free_port()
        with open(os.path.join(work, "vellix.json"), "w") as f:
            json.dump({"network": {"port": port, "ice": []}, "directory": {"listed": False}}, f)
        service = subprocess.Popen(
            [os.path.join(self.usr, "bin", "vellix"), "--config", os.path.join(work, "vellix.json"),
             "--settings-socket", os.path.join(work, "run", "settings.sock"),
             "--broker-socket", os.path.join(work, "run", "broker.sock"), "--portmap", "off"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env={"PATH": "/usr/bin:/bin", "PROGRAMDATA": work})
        try:
            page = None
            # Loopback, never through a proxy the environment may name.
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            started = time.monotonic()
            for _ in range(600):
                try:
                    page = direct.open(f"http://127.0.0.1:{port}/", timeout=2).read()
                    break
                except OSError:
                    if service.poll() is not None:
                        break
                    time.sleep(0.1)
            waited = time.monotonic() - started
        finally:
            service.terminate()
            try:
                _, said = service.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                service.kill()
                _, said = service.communicate()
        return page, waited, service.returncode, said

    @unittest.skipUnless(os.geteuid() == 0, "setup runs as root, in a mount namespace for the test's accounts")
    def test_units_the_installed_programs_write_pass_systemd_analyze(self):
        work = os.path.join(self.dir, "units")
        for folder in ("system", "user", "tools", "data", "etc", "runtime"):
            os.makedirs(os.path.join(work, folder))
        os.chmod(os.path.join(work, "runtime"), 0o700)
        calls = os.path.join(work, "calls")
        for tool in ("systemctl", "loginctl"):
            with open(os.path.join(work, "tools", tool), "w") as f:
                f.write(f'#!/bin/sh\necho "{tool} $*" >> {calls}\n'
                        '[ "$1" = is-active ] && echo inactive\nexit 0\n')
            os.chmod(os.path.join(work, "tools", tool), 0o755)
        passwd = read("/etc/passwd") + "ham:x:1500:1500:Ham:/nonexistent:/bin/sh\n"
        group = read("/etc/group") + "ham:x:1500:\n"
        if "\nvellix:" not in "\n" + passwd:
            passwd += "vellix:x:990:990:Vellix web SDR:/nonexistent:/usr/sbin/nologin\n"
            group += "vellix:x:990:\n"
        for name, text in (("passwd", passwd), ("group", group)):
            with open(os.path.join(work, "etc", name), "w") as f:
                f.write(text)
        env = dict(os.environ, PROGRAMDATA=os.path.join(work, "data"),
                   VELLIX_UNIT_DIR=os.path.join(work, "system"), VELLIX_USER_UNIT_DIR=os.path.join(work, "user"),
                   VELLIX_PRODUCTS=os.path.join(work, "products"), VELLIX_SYSTEMCTL=os.path.join(work, "tools/systemctl"),
                   VELLIX_LOGINCTL=os.path.join(work, "tools/loginctl"), VELLIX_NFT="/nonexistent/nft",
                   SUDO_UID="1500", XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        in_namespace = ('mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"')
        vellix = os.path.join(self.usr, "bin", "vellix")

        def namespaced(*argv):
            return run(["unshare", "-m", "sh", "-c", in_namespace, "sh", os.path.join(work, "etc/passwd"),
                        os.path.join(work, "etc/group"), *argv], env=env, check=False)

        r = namespaced(vellix, "--install")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        service = read(os.path.join(work, "system", "vellix.service"))
        self.assertIn(f'ExecStart="{vellix}" --service\n', service)
        self.assertIn("Restart=", read(os.path.join(work, "user", "vellix-broker.service")))
        system_units = [os.path.join(work, "system", u) for u in ("vellix.service", "vellix-port.path",
                                                                  "vellix-port.service")]
        r = namespaced("systemd-analyze", "verify", *system_units)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        r = run(["systemd-analyze", "--user", "verify", os.path.join(work, "user", "vellix-broker.service")], env=env,
                check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        # The desktop program's per-user receiver units, written from the unpacked tree.
        writer = os.path.join(self.usr, "bin", "morlith-unit-texts")
        subprocess.run(["cp", os.path.join(BUILD, "bin", "morlith-unit-texts"), writer], check=True)
        try:
            run([writer, os.path.join(work, "user"), "1500", "/home/ham/.config/Morlith/session.conf", "RX-1"])
        finally:
            os.remove(writer)
        unit = read(os.path.join(work, "user", "morlith-receiver-52582d31.service"))
        self.assertIn(f"ExecStart=:{self.usr}/libexec/morlith/morlith-service --run-receiver 1500 ", unit)
        r = run(["systemd-analyze", "--user", "verify", "morlith-receivers.target",
                 "morlith-receiver-52582d31.service"], env=env, check=False, cwd=os.path.join(work, "user"))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


    @unittest.skipUnless(os.geteuid() == 0, "installs the packages into a root it makes (namespaces and overlayfs)")
    def test_purge_in_a_root_of_their_own_leaves_nothing_of_theirs(self):
        """apt install, vellix --install, apt remove and apt purge, as a station owner runs them."""
        made = MadeRoot(os.path.join(self.dir, "made"))
        self.addCleanup(made.close)
        debs = " ".join(self.debs[name] for name in ("morlith", "vellix"))
        self.assertEqual(made.status("vellix"), "unknown to dpkg")
        made.run(f"apt-get install -y --no-install-recommends {debs}")
        made.run("useradd --user-group --create-home ham")
        owner = made.run("id -u ham").stdout.strip()
        r = made.run("vellix --install", check=False, SUDO_UID=owner)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        data = "/var/lib/Vellix"
        for path in (data + "/owner", data + "/logs/setup.txt", "/etc/Vellix/products",
                     "/etc/systemd/system/vellix.service", "/etc/systemd/user/vellix-broker.service"):
            self.assertTrue(os.path.exists(made.path(path)), path)
        self.assertIn("\nvellix:", "\n" + read(made.path("/etc/passwd")))

        # Removing takes the service's units away, keeps the settings and the account, and
        # leaves both packages to be purged.
        made.run("apt-get remove -y morlith vellix")
        self.assertEqual((made.status("morlith"), made.status("vellix")), ("rc", "rc"))
        self.assertFalse(os.path.exists(made.path("/etc/systemd/system/vellix.service")))
        self.assertTrue(os.path.exists(made.path(data + "/owner")))

        made.run("apt-get purge -y morlith vellix")
        self.assertEqual((made.status("morlith"), made.status("vellix")), ("unknown to dpkg", "unknown to dpkg"))
        for path in (data, "/etc/Vellix", "/etc/systemd/system/vellix-port.path",
                     "/etc/systemd/system/multi-user.target.wants/vellix.service",
                     "/etc/systemd/user/vellix-broker.service",
                     "/etc/systemd/user/default.target.wants/vellix-broker.service", "/usr/bin/vellix",
                     "/usr/share/vellix", "/usr/libexec/morlith", "/usr/share/morlith"):
            self.assertFalse(os.path.lexists(made.path(path)), path)
        accounts = {name: read(made.path("/etc/" + name)) for name in ("passwd", "group", "shadow", "gshadow")}
        for name, text in accounts.items():
            self.assertNotIn("\nvellix:", "\n" + text, name)
        # No file the packages' run made belongs to an account that is gone.
        users = {int(line.split(":")[2]) for line in accounts["passwd"].splitlines() if line.count(":") >= 6}
        groups = {int(line.split(":")[2]) for line in accounts["group"].splitlines() if line.count(":") >= 3}
        orphans = [path for path, st in made.changed() if st.st_uid not in users or st.st_gid not in groups]
        self.assertEqual(orphans, [])
        # The owner's account and home are the owner's, not the packages'.
        self.assertIn("\nham:", "\n" + accounts["passwd"])

    def next_release(self, steps):
        """The packages of a later build: these packages with the build number `steps` higher."""
        major, minor, build = self.version.split(".")
        version = f"{major}.{minor}.{int(build) + steps}"
        out = os.path.join(self.dir, f"release-{version}")
        os.makedirs(out)
        debs = {}
        for name, deb in self.debs.items():
            tree = os.path.join(out, name)
            run(["dpkg-deb", "-R", deb, tree])
            control = os.path.join(tree, "DEBIAN", "control")
            text = read(control).replace(f"Version: {self.version}\n", f"Version: {version}\n")
            text = text.replace(f"morlith (= {self.version})", f"morlith (= {version})")
            with open(control, "w") as f:
                f.write(text)
            debs[name] = os.path.join(out, f"{name}_{version}.deb")
            run(["dpkg-deb", "-Zgzip", "-b", tree, debs[name]])
        self.assertEqual(run(["dpkg", "--compare-versions", version, "gt", self.version], check=False).returncode, 0)
        return version, " ".join(debs[name] for name in ("morlith", "vellix"))

    @unittest.skipUnless(os.geteuid() == 0, "installs the packages into a root it makes (namespaces and overlayfs)")
    def test_an_upgrade_puts_the_new_programs_to_work_and_says_nothing_where_nothing_was_set_up(self):
        """apt install of a later build over a running station: the service and the owner's
        broker run the new programs at once. Where the station was never set up, or was
        undone, the upgrade says nothing. systemd is stood in for (it cannot run as init
        here): tests/support/stand_in_systemctl.py runs the units' programs."""
        made = MadeRoot(os.path.join(self.dir, "upgraded"))
        self.addCleanup(made.close)
        made.stand_in_systemd()
        first = " ".join(self.debs[name] for name in ("morlith", "vellix"))
        second_version, second = self.next_release(1)
        third_version, third = self.next_release(2)
        quiet = "apt-get install -y -q --no-install-recommends {} 2>&1"

        made.run(quiet.format(first))
        said = made.run(quiet.format(second)).stdout
        self.assertEqual(made.version("vellix"), second_version)
        self.assert_nothing_said_of_the_service(said)

        made.run("useradd --user-group --create-home ham")
        owner = int(made.run("id -u ham").stdout)
        r = made.run("vellix --install", check=False, SUDO_UID=str(owner))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        service, broker = made.unit_pid("system-vellix.service"), made.unit_pid(f"user-{owner}-vellix-broker.service")
        self.assertTrue(service and broker, made.said())

        made.run(quiet.format(third))
        self.assertEqual(made.version("vellix"), third_version)
        # Every station program runs the installed file, none the deleted one it replaced.
        for unit, old, program in (("system-vellix.service", service, "/usr/bin/vellix"),
                                   (f"user-{owner}-vellix-broker.service", broker, "/usr/bin/vellix-broker")):
            pid = made.unit_pid(unit)
            self.assertTrue(pid and pid != old, (unit, made.said()))
            self.assertEqual(made.run(f"readlink /proc/{pid}/exe").stdout.strip(), program, unit)
            self.assertEqual(made.run(f"stat -L -c %i /proc/{pid}/exe").stdout, made.run(f"stat -c %i {program}").stdout)
        r = made.run("vellix --uninstall", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        said = made.run("apt-get install -y -q --reinstall --no-install-recommends {} 2>&1".format(third)).stdout
        self.assert_nothing_said_of_the_service(said)

    def assert_nothing_said_of_the_service(self, said):
        for word in ("vellix.service", "vellix-broker", "Failed", "not found"):
            self.assertNotIn(word, said)


class MadeRoot:
    """This system under a copy-on-write layer, as a root of its own: in a mount, network
    and process namespace of its own (so no firewall rule, process or mount reaches the
    machine), with the system's own packages installed and systemd not running as init.
    Commands run chrooted into it; what they change stays in the layer."""

    SETUP = (
        'set -e; mount -t tmpfs tmpfs "$1/layers"; mkdir "$1/layers/upper" "$1/layers/work"; '
        'mount -t overlay overlay -o "lowerdir=/,upperdir=$1/layers/upper,workdir=$1/layers/work" "$1/root"; '
        'mount -t proc proc "$1/root/proc"; mount --rbind /dev "$1/root/dev"; mount -t tmpfs tmpfs "$1/root/run"; '
        'ip link set lo up; echo ready; exec sleep 3600')

    def __init__(self, folder):
        self.folder = folder
        for part in ("layers", "root"):
            os.makedirs(os.path.join(folder, part))
        self.holder = subprocess.Popen(["unshare", "-m", "-n", "-p", "-f", "--kill-child", "sh", "-c", self.SETUP,
                                        "sh", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        said = self.holder.stdout.readline()
        if said != "ready\n":
            self.holder.wait(timeout=60)
            # Run as root (as CI runs it), the root must be made: a skip would count as a pass.
            raise AssertionError("the copy-on-write root could not be made: " + self.holder.stderr.read())
        # The namespaces' first process, the unshare's child.
        with open(f"/proc/{self.holder.pid}/task/{self.holder.pid}/children") as f:
            self.pid = f.read().split()[0]
        self.root = os.path.join(folder, "root")

    def path(self, inside):
        """A path inside the root, as the machine sees it."""
        return f"/proc/{self.pid}/root{self.root}{inside}"

    def run(self, command, check=True, **env):
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
                       "DEBIAN_FRONTEND": "noninteractive", **env}
        return run(["nsenter", "-t", self.pid, "-m", "-n", "-p", "--", "chroot", self.root, "sh", "-c", command],
                   timeout=600, check=check, env=environment)

    def changed(self):
        """(path inside, stat) of everything written in the root, from its layer."""
        upper = f"/proc/{self.pid}/root{self.folder}/layers/upper"
        found = []
        for top, folders, files in os.walk(upper):
            for name in folders + files:
                path = os.path.join(top, name)
                found.append((path[len(upper):], os.lstat(path)))
        return found

    def stand_in_systemd(self):
        """systemd as tests/support/stand_in_systemctl.py: its systemctl in place of the real
        one, and the folder by which programs know that systemd runs."""
        stand_in = self.path("/usr/bin/systemctl")
        os.remove(stand_in)
        with open(os.path.join(SOURCE, "tests", "support", "stand_in_systemctl.py")) as f, open(stand_in, "w") as out:
            out.write(f.read())
        os.chmod(stand_in, 0o755)
        os.makedirs(self.path("/run/systemd/system"))
        # A container's policy-rc.d forbids maintainer scripts to start services; a station
        # owner's system has none.
        if os.path.lexists(self.path("/usr/sbin/policy-rc.d")):
            os.remove(self.path("/usr/sbin/policy-rc.d"))
        self.run("setsid /usr/bin/systemctl --serve </dev/null >/dev/null 2>&1 &")
        for _ in range(600):
            if os.path.exists(self.path("/run/stand-in/manager.sock")):
                break
            time.sleep(0.05)

    def read(self, inside):
        try:
            return read(self.path(inside))
        except OSError:
            return ""

    def said(self):
        """What the stand-in was asked, and what the units' programs wrote."""
        logs = sorted(glob.glob(self.path("/run/stand-in/*.log")))
        return "\n".join([self.read("/run/stand-in/calls")] + [f"---- {p}\n" + read(p)[-3000:] for p in logs])

    def unit_pid(self, name):
        """The pid (in the root) of a unit's program that runs, else None."""
        text = self.read(f"/run/stand-in/{name}.pid")
        if not text or self.run(f"grep -q '^State:.[RSD]' /proc/{text}/status", check=False).returncode != 0:
            return None
        return int(text)

    def version(self, package):
        return self.run(f"dpkg-query -W -f='${{Version}}' {package}").stdout

    def status(self, package):
        r = self.run(f"dpkg-query -W -f='${{db:Status-Abbrev}}' {package}", check=False)
        return r.stdout.strip() if r.returncode == 0 else "unknown to dpkg"

    def close(self):
        self.holder.kill()
        self.holder.communicate(timeout=60)


if __name__ == "__main__":
    unittest.main(verbosity=2)
