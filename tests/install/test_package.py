"""The Debian packages that cpack builds from the install rules: every installed program, its
man page and what it needs are in the package the list of installed programs names, and the
package declares what its programs need (shared libraries, the Python modules they import,
GNU parallel for the batch)."""

import ast
import os
import re
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("ORVELIS_BUILD_DIR", "")
PROGRAMS_FILE = os.environ.get("ORVELIS_PROGRAMS_FILE", "")
PACKAGE_NAMES = {"core": "orvelis", "tools": "orvelis-tools"}


def installed_programs():
    """[(program, package)] from the list the install rules wrote."""
    with open(PROGRAMS_FILE) as f:
        return [tuple(line.split()[:2]) for line in f if line.strip() and not line.startswith("#")]


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """{package name: (control fields, {path: member line}, data folder)} of the built .debs."""
    if not os.path.exists(PROGRAMS_FILE):
        pytest.skip("no list of installed programs (ORVELIS_PROGRAMS_FILE)")
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (Debian packages cmake, dpkg, dpkg-dev)")
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", str(out)], capture_output=True, text=True, timeout=240, cwd=out)
    assert r.returncode == 0, r.stdout + r.stderr
    found = {}
    for deb in sorted(out.glob("*.deb")):
        fields = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                                check=True).stdout
        control = dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", fields, re.M))
        listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                                 check=True).stdout
        members = {}
        for line in listing.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0]
            members[path[1:].rstrip("/")] = line
        data = out / control["Package"]
        subprocess.run(["dpkg-deb", "-x", str(deb), str(data)], check=True)
        assert deb.name == f"{control['Package']}_{control['Version']}_{control['Architecture']}.deb"
        found[control["Package"]] = (control, members, data)
    assert sorted(found) == sorted(PACKAGE_NAMES.values())
    return found


def depends(control):
    """The package names of Depends (versions and alternatives aside)."""
    return {re.split(r"[ (|]", d.strip())[0] for d in control.get("Depends", "").split(",") if d}


def test_every_program_and_its_man_page_is_in_its_package(packages):
    for program, component in installed_programs():
        name = PACKAGE_NAMES[component]
        control, members, _ = packages[name]
        binary = members.get(f"/usr/bin/{program}", "")
        assert binary.startswith("-rwxr-xr-x"), f"{program} is not an executable of {name}"
        assert f"/usr/share/man/man1/{program}.1.gz" in members, f"{name}: no man page of {program}"
        for other, (_, other_members, _) in packages.items():
            if other != name:
                assert f"/usr/bin/{program}" not in other_members, f"{program} also in {other}"


def test_packages_hold_nothing_but_the_usual_places(packages):
    for name, (control, members, _) in packages.items():
        for path, line in members.items():
            if line.startswith("d"):
                continue
            assert re.match(r"/usr/(bin|lib/python3/dist-packages|share/(man/man1|doc/orvelis))/",
                            path), f"{name}: {path}"
            assert "__pycache__" not in path and not path.endswith(".pyc"), f"{name}: {path}"
        assert control["Maintainer"] and control["Description"].count("\n") >= 1, name
    core = packages["orvelis"][1]
    for doc in ("README.md", "network-input.md", "event-output.md"):
        assert f"/usr/share/doc/orvelis/{doc}" in core
    assert packages["orvelis-tools"][1]["/usr/share/doc/orvelis/examples/orvelis-array.sbatch"] \
        .startswith("-rwxr-xr-x")


def test_core_package_declares_its_shared_libraries(packages):
    control, _, data = packages["orvelis"]
    assert control["Architecture"] != "all"
    needed = set()
    for program, component in installed_programs():
        if component == "core":
            r = subprocess.run(["objdump", "-p", str(data / "usr/bin" / program)],
                               capture_output=True, text=True)
            needed |= set(re.findall(r"NEEDED\s+(\S+)", r.stdout))
    libraries = {"libc.so.6": "libc6", "libm.so.6": "libc6", "libstdc++.so.6": "libstdc++6",
                 "libgcc_s.so.1": "libgcc-s1"}
    assert needed, "objdump found no shared library (binutils)"
    assert {libraries[n] for n in needed} <= depends(control), (needed, control["Depends"])


def test_tools_package_declares_what_its_programs_use(packages):
    control, members, data = packages["orvelis-tools"]
    assert control["Architecture"] == "all"
    wanted = {"orvelis"}
    # Every module the Python code imports that is neither Python's own nor ours.
    ours = {p.name for p in (data / "usr/lib/python3/dist-packages").iterdir()}
    for path in (data / "usr").rglob("*"):
        if path.is_file() and (path.suffix == ".py" or path.read_bytes().startswith(b"#!/usr/bin/python3")):
            for node in ast.walk(ast.parse(path.read_text())):
                names = [a.name for a in node.names] if isinstance(node, ast.Import) else \
                    [node.module] if isinstance(node, ast.ImportFrom) and node.level == 0 else []
                for module in (n.split(".")[0] for n in names):
                    if module not in sys.stdlib_module_names and module not in ours:
                        wanted.add("python3-" + module)
            wanted.add("python3")
    if "/usr/bin/orvelis-batch" in members:
        wanted.add("parallel")
    assert wanted <= depends(control), (sorted(wanted), control["Depends"])
    version = packages["orvelis"][0]["Version"]
    assert f"orvelis (= {version})" in control["Depends"]
