#!/usr/bin/python3
"""Every program's command-line manners: --help on standard output with exit 0 listing
every option the program takes, --version with the one version, and an unknown option
refused with its sentence and exit code, never waiting for input or a display.

usage: command_line_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station import BUILD, SOURCE, project_version, read  # noqa: E402

BIN = os.path.join(BUILD, "bin")
HELPERS = os.path.join(BUILD, "libexec", "morlith")


def engine_options():
    """The options the engine's parser reads, from its own tables and branches."""
    found = set()
    for name in ("option_parser.cpp", "value_options.cpp", "switch_options.cpp"):
        found |= set(re.findall(r'"(--[a-z0-9][a-z0-9-]*)"', read(os.path.join(SOURCE, "src/engine/core", name))))
    found |= set(re.findall(r'"(--[a-z0-9-]*usb-service)"', read(os.path.join(SOURCE, "src/engine/app/engine_main.cpp"))))
    # --rtl-device is refused with a sentence; --no-X is the switch tables' prefix.
    return found - {"--rtl-device", "--no-"}


# program, folder, options its help lists, the start of --version, the refusal of
# --no-such-option (exit code, standard error); the desktop program and tovrek keep the
# texts of their own command-line rules, the engine its "Error: " lines and exit 1.
PROGRAMS = [
    ("morlith", BIN, sorted(engine_options()), "morlith version {v} - ",
     (1, "Error: Unknown option: --no-such-option\n")),
    ("morlithw", BIN, ["--mode", "--config"], "morlith version {v} - ", (1, "Error: Unknown option: --no-such-option\n")),
    ("tovrek", BIN, ["--mode", "--utc", "--high", "--help", "--version"], "tovrek {v}\n",
     (1, "tovrek: Unexpected argument: --no-such-option\n")),
    ("vorq-rx", BIN, ["--low", "--high", "--help", "--version"], "vorq-rx {v}\n",
     (2, "Unknown option: --no-such-option\n")),
    ("morlith-iq-synth", BIN, ["--out", "--iq-rate", "--center", "--start-utc", "--seconds", "--noise-dbfs", "--seed",
                               "--wav-dir", "--signal", "--analog", "--help", "--version"], "morlith-iq-synth {v}\n",
     (2, "Unknown option: --no-such-option\n")),
    ("morlith-gui", BIN, ["--config", "--tuner", "--write-diagnostics", "--sharing-check", "--self-test", "--help",
                          "--version"], "morlith-gui {v}\n",
     (1, "Launcher: Unknown or incomplete option: --no-such-option\n")),
    ("vellix", BIN, ["--config", "--www", "--owner", "--broker-socket", "--settings-socket", "--trust", "--portmap",
                     "--service", "--install", "--uninstall", "--product", "--remove-settings", "--stop-all",
                     "--start-all", "--set-owner", "--stay-on-air", "--open-port", "--help", "--version"], "Vellix {v}\n",
     (2, "Unknown option: --no-such-option\n")),
    ("vellix-broker", BIN, ["--engine", "--link", "--help", "--version"], "Vellix broker {v}\n",
     (2, "Unknown option: --no-such-option\n")),
    ("vellix-settings", BIN, ["PAGE", "--self-test-diagnostics", "--help", "--version"], "Vellix settings {v}\n",
     (2, "Unknown option: --no-such-option\n")),
    ("morlith-service", HELPERS, ["--run-receiver", "--help", "--version"], "morlith-service {v}\n",
     (2, "Unknown option: --no-such-option\n")),
]


class CommandLines(unittest.TestCase):
    def run_program(self, folder, name, *args, homeless=False):
        # No display and standard input left open: a program that waited for either would hang here.
        gone = ("DISPLAY", "WAYLAND_DISPLAY")
        if homeless:  # --help and --version need no folder of the user's
            gone += ("HOME", "LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                     "XDG_RUNTIME_DIR")
        env = {k: v for k, v in os.environ.items() if k not in gone}
        read, write = os.pipe()
        try:
            return subprocess.run([os.path.join(folder, name), *args], stdin=read, capture_output=True, text=True,
                                  timeout=60, env=env)
        finally:
            os.close(read)
            os.close(write)

    def test_help_version_and_unknown_options(self):
        v = project_version()
        for name, folder, options, version_text, (code, refusal) in PROGRAMS:
            with self.subTest(program=name):
                helped = self.run_program(folder, name, "--help", homeless=True)
                self.assertEqual(helped.returncode, 0, helped.stderr)
                self.assertEqual(helped.stderr, "")
                for option in options:
                    self.assertRegex(helped.stdout, rf"(^|[\s\[,]){re.escape(option)}($|[\s\[\]=,|])", option)
                shown = self.run_program(folder, name, "--version", homeless=True)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith(version_text.format(v=v)), shown.stdout)
                refused = self.run_program(folder, name, "--no-such-option")
                self.assertEqual(refused.returncode, code, refused.stderr)
                self.assertTrue(refused.stderr.startswith(refusal), refused.stderr)
                self.assertEqual(refused.stdout, "")

    def test_settings_window_without_a_display_says_so(self):
        r = self.run_program(BIN, "vellix-settings")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Vellix settings needs a graphical display, and none is available here.\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
