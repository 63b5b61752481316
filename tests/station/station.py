"""What the station tests share: the build and source folders from the command line
(BUILD_DIR SOURCE_DIR, taken off sys.argv for unittest), whole-file reads, and the
project's one version as the build recorded it."""
import os
import re
import sys

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def project_version():
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", read(os.path.join(BUILD, "CMakeCache.txt")), re.M).group(1)
