"""`cmake --install` puts the package where the prefix's interpreter looks,
and the installed package converts through the installed modules."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, PYTHON, SAMPLE, SAMPLE_UTF8

INSTALL_DIR = os.environ.get("CP935_PYTHON_INSTALL_DIR")


@pytest.mark.skipif(not INSTALL_DIR or not shutil.which("cmake"), reason="run through CTest")
def test_installed_package_uses_installed_modules(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / INSTALL_DIR
    assert (site / "cp935" / "__init__.py").is_file()
    assert (site / "cp935" / "dask" / "__main__.py").is_file()
    code = (
        "import cp935, sys\n"
        "print(cp935.__file__)\n"
        "print(cp935.module_paths()[0])\n"
        "sys.stdout.buffer.write(open(sys.argv[1], 'rb').read().decode('cp935').encode('utf-8'))\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    p = subprocess.run([PYTHON, "-c", code, str(SAMPLE)], capture_output=True, env=env,
                       cwd=tmp_path)
    assert p.returncode == 0, p.stderr.decode()
    package, module, text = p.stdout.split(b"\n", 2)
    assert pathlib.Path(package.decode()).is_relative_to(site)
    assert pathlib.Path(module.decode()) == prefix / "lib" / "iconv" / "IBM-CP935%UTF-8.so"
    assert text == SAMPLE_UTF8.read_bytes()


@pytest.mark.skipif(os.environ.get("CP935_INSTALL_PREFIX") not in ("/usr/local", "/usr"),
                    reason="the configured prefix is not one the interpreter searches")
def test_install_dir_is_on_the_interpreters_path():
    # With a standard prefix the interpreter finds the package without help.
    p = subprocess.run([PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"],
                       capture_output=True, text=True, check=True)
    target = os.path.join(os.environ["CP935_INSTALL_PREFIX"], INSTALL_DIR)
    assert target in p.stdout.splitlines()
