#!/usr/bin/python3
"""Every release build has a version of its own: the build number (cmake/BuildNumber.cmake)
of a later commit is higher, so dpkg upgrades to its packages and --version tells the two
apart; a source without its history is refused rather than given a number that repeats,
and a shallow clone is warned of.

usage: version_test.py BUILD_DIR SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station import SOURCE  # noqa: E402

SCRIPT = os.path.join(SOURCE, "cmake", "BuildNumber.cmake")
GIT = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"]


def build_number(folder):
    return subprocess.run(["cmake", f"-DSOURCE_DIR={folder}", "-P", SCRIPT], capture_output=True, text=True)


def commit(folder, text):
    with open(os.path.join(folder, "file"), "a") as f:
        f.write(text + "\n")
    subprocess.run([*GIT, "-C", folder, "add", "file"], check=True)
    subprocess.run([*GIT, "-C", folder, "commit", "-q", "-m", text], check=True)


class BuildNumbers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="build-number-")
        self.addCleanup(self.tmp.cleanup)
        self.repo = os.path.join(self.tmp.name, "repo")
        subprocess.run([*GIT, "init", "-q", self.repo], check=True)

    def test_each_commit_builds_a_higher_version(self):
        versions = []
        for n in range(3):
            commit(self.repo, f"commit {n}")
            r = build_number(self.repo)
            self.assertEqual(r.returncode, 0, r.stderr)
            versions.append("0.96." + r.stdout.strip())
        self.assertEqual(len(set(versions)), 3, versions)
        for older, newer in zip(versions, versions[1:]):
            r = subprocess.run(["dpkg", "--compare-versions", newer, "gt", older])
            self.assertEqual(r.returncode, 0, (newer, older))

    def test_a_source_without_its_history_is_refused_and_a_shallow_one_warned_of(self):
        commit(self.repo, "one")
        commit(self.repo, "two")
        plain = os.path.join(self.tmp.name, "plain")
        os.makedirs(plain)
        r = build_number(plain)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no git history", r.stderr)
        self.assertIn("-DMORLITH_BUILD_NUMBER=N", r.stderr)
        shallow = os.path.join(self.tmp.name, "shallow")
        subprocess.run([*GIT, "clone", "-q", "--depth", "1", "file://" + self.repo, shallow], check=True)
        r = build_number(shallow)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "1"), r.stderr)
        self.assertIn("shallow clone", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
