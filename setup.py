"""Builds the extension module with the project's own CMake build.

The module is compiled against the stable ABI (3.10 and later), so the file
is quelm.abi3.so whichever interpreter runs the build. Works offline:
``pip install --no-build-isolation .``
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version of the project() call in CMakeLists.txt, its one source."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*quelm\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError("no project(quelm VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        configure = [
            "cmake",
            "-S", str(ROOT),
            "-B", str(build_dir),
            *generator,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUELM_PYTHON=ON",
            "-DQUELM_TESTS=OFF",
            "-DQUELM_BENCHMARKS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 1)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "quelm_python", "-j", jobs], check=True
        )
        built = build_dir / "python" / "quelm.abi3.so"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("quelm")],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "bdist_wheel": {"py_limited_api": "cp310"},
        # Kept apart from the CMake build directories of a developer's tree.
        "build": {"build_base": "build-pip"},
    },
    zip_safe=False,
)
