"""The command as a user meets it: help on every subcommand, spectra, and bad input."""

import os
import stat
import subprocess
import threading

import pytest

from conftest import PLOT, write_matrix

CELLS = {(100, 500): 3, (100, 1300): 4, (200, 500): 5, (300, 4065): 6}


@pytest.fixture
def files(tmp_path):
    write_matrix(tmp_path / "run_Eamp.csv", CELLS)
    write_matrix(tmp_path / "empty.csv", {})
    (tmp_path / "notes.txt").write_bytes(b"not a matrix\r\n")
    (tmp_path / "cut.csv").write_bytes(b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n100   500   3\r\n100   13")
    (tmp_path / "run_statistics.txt").write_bytes(b"parameter listing only\r\n")
    return tmp_path


@pytest.mark.parametrize("command", [[], ["map"], ["spectrum"], ["fom"], ["report"]])
def test_help_on_each_subcommand(command):
    # Run as a user would: the file itself, through its #! line.
    r = subprocess.run([PLOT, *command, "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage: orvelis-plot")
    assert r.stderr == ""


def test_spectrum_csv_with_and_without_gate(files, plot):
    status, out, err = plot("spectrum", files / "run_Eamp.csv", "--csv", "-")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == "channel,counts"
    assert len(lines) == 1 + 4096
    assert lines[1 + 100] == "100,7" and lines[1 + 200] == "200,5" and lines[1 + 300] == "300,6"
    status, out, err = plot("spectrum", files / "run_Eamp.csv", "--param", "1000:4006", "--bin", "100",
                            "--csv", "-")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[:4] == ["channel,counts", "0,0", "100,4", "200,0"]
    assert len(lines) == 1 + 41  # 4096 channels in bins of 100, the last one shorter


def test_spectrum_overlay_picture_and_table(files, plot):
    write_matrix(files / "other.csv", {(100, 500): 1})
    png, table = files / "s.png", files / "s.csv"
    status, _, err = plot("spectrum", files / "run_Eamp.csv", files / "other.csv", "-o", png, "--csv", table)
    assert status == 0, err
    assert png.read_bytes()[:4] == b"\x89PNG"
    lines = table.read_text().splitlines()
    assert lines[0] == "channel,run_Eamp.csv,other.csv"
    assert lines[101] == "100,7,1"


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("not a matrix", ["map", "{d}/notes.txt", "-o", "{d}/x.png"], "not a count matrix file"),
        ("truncated", ["fom", "{d}/cut.csv"], "truncated"),
        ("missing file", ["spectrum", "{d}/none.csv", "--csv", "-"], "cannot read"),
        ("empty matrix: map", ["map", "{d}/empty.csv", "-o", "{d}/x.png"], "holds no counts"),
        ("empty matrix: fom", ["fom", "{d}/empty.csv"], "holds no counts"),
        ("empty matrix: spectrum", ["spectrum", "{d}/empty.csv", "--csv", "-"], "holds no counts"),
        ("slice without counts", ["fom", "{d}/run_Eamp.csv", "--slices", "100:200,3000:3100"], "slice 3000:3100 holds no counts"),
        ("slice beyond 4095", ["fom", "{d}/run_Eamp.csv", "--slices", "100:5000"], "outside 0..4095"),
        ("negative range", ["map", "{d}/run_Eamp.csv", "--energy=-5:100", "-o", "{d}/x.png"], "outside 0..4095"),
        ("range past the end", ["map", "{d}/run_Eamp.csv", "--param", "4096:4100", "-o", "{d}/x.png"], "outside 0..4095"),
        ("empty range", ["spectrum", "{d}/run_Eamp.csv", "--param", "600:600", "--csv", "-"], "empty"),
        ("not a range", ["fom", "{d}/run_Eamp.csv", "--slices", "100-200"], "MIN:MAX"),
        ("map range without counts", ["map", "{d}/run_Eamp.csv", "--energy", "1000:2000", "-o", "{d}/x.png"], "no counts in the ranges"),
        ("gate without counts", ["spectrum", "{d}/run_Eamp.csv", "--param", "2000:3000", "--csv", "-"], "no counts within"),
        ("zero bin", ["map", "{d}/run_Eamp.csv", "--bin", "0", "-o", "{d}/x.png"], "--bin"),
        ("unknown option", ["fom", "{d}/run_Eamp.csv", "--colour", "red"], "unrecognized arguments"),
        ("no subcommand", [], "required"),
        ("spectrum without output", ["spectrum", "{d}/run_Eamp.csv"], "-o FILE, --csv FILE"),
        ("statistics without a final report", ["report", "{d}/run", "-o", "{d}/r.png"], "no final report"),
        ("report without matrices", ["report", "{d}/nothing", "-o", "{d}/r.png"], "cannot read"),
        ("picture into a missing folder", ["map", "{d}/run_Eamp.csv", "-o", "{d}/no/x.png"], "cannot write"),
        ("unknown picture format", ["map", "{d}/run_Eamp.csv", "-o", "{d}/x.xyz"], "cannot write"),
    ],
)
def test_bad_input_gives_one_message_and_status_2(files, plot, name, args, message):
    status, out, err = plot(*[a.format(d=files) for a in args])
    assert status == 2, (name, out, err)
    assert "Traceback" not in err
    assert err.count("\n") == 1 and err.endswith("\n"), err
    assert err.startswith("orvelis-plot"), err
    assert message in err, err
    assert not os.path.exists(files / "x.png")


def test_picture_goes_to_exactly_the_name_given(files, plot):
    # Without an extension the picture is a PNG under that very name; with one, the extension
    # chooses the format.
    for name, magic in (("picture", b"\x89PNG"), ("picture.svg", b"<?xml"), ("p.PDF", b"%PDF")):
        status, _, err = plot("map", files / "run_Eamp.csv", "-o", files / name)
        assert status == 0, err
        assert (files / name).read_bytes()[: len(magic)] == magic, name
    assert not os.path.exists(files / "picture.png")
    # A device is written in place, and its failure reported; nothing is made beside it.
    os.symlink("/dev/full", files / "full")
    status, _, err = plot("map", files / "run_Eamp.csv", "-o", files / "full")
    assert status == 2
    assert err.startswith("orvelis-plot: cannot write") and err.count("\n") == 1, err
    assert os.path.islink(files / "full")
    assert not os.path.exists(files / "full.png")


def test_a_fifo_gets_the_picture_in_place(files, plot):
    # A FIFO cannot be sought in: the picture is made in memory and its bytes written, in
    # the format its extension asks for; the FIFO stays a FIFO.
    for name, magic in (("picture", b"\x89PNG"), ("picture.svg", b"<?xml")):
        fifo = files / name
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
        reader.start()
        status, _, err = plot("map", files / "run_Eamp.csv", "-o", fifo)
        if status != 0:
            try:  # lets a reader still waiting for a writer go
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader waits
        reader.join(timeout=60)
        assert status == 0, err
        assert got and got[0][: len(magic)] == magic, name
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_any_file_name_is_written_back_as_it_came(files):
    # Names in UTF-8 and in no encoding at all, with the console in the C locale.
    utf8 = os.fsencode(files) + "/ré_Eamp.csv".encode()
    raw = os.fsencode(files) + b"/\xe9t\xe9_Eamp.csv"
    for name in (utf8, raw):
        write_matrix(os.fsdecode(name), {(100, 500): 2})
    other = write_matrix(files / "other.csv", {(100, 500): 1})
    env = dict(os.environ, LC_ALL="C", PYTHONIOENCODING="")
    for output in (b"-", os.fsencode(files) + b"/t\xe9.csv"):
        r = subprocess.run([b"/usr/bin/python3", os.fsencode(PLOT), b"spectrum", utf8, raw,
                            os.fsencode(other), b"--csv", output],
                           capture_output=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        assert b"Traceback" not in r.stderr
        table = r.stdout if output == b"-" else open(output, "rb").read()
        assert table.split(b"\n")[0] == b"channel,r\xc3\xa9_Eamp.csv,\xe9t\xe9_Eamp.csv,other.csv"
        assert table.split(b"\n")[101] == b"100,2,2,1"
    # A name that cannot be read is one message, also when it holds no valid text.
    r = subprocess.run([b"/usr/bin/python3", os.fsencode(PLOT), b"spectrum", b"/nonexistent/\xff\x1b.csv",
                        b"--csv", b"-"], capture_output=True, env=env, timeout=120)
    assert r.returncode == 2
    assert r.stderr.count(b"\n") == 1 and b"\x1b" not in r.stderr, r.stderr


def test_an_unforeseen_failure_is_one_message_and_status_3(files, monkeypatch, capsys):
    from orvelisplot import cli

    def broken(*_):
        raise RuntimeError("something unforeseen\nover two lines")

    monkeypatch.setattr(cli, "cmd_fom", broken)
    status = cli.main(["fom", str(files / "run_Eamp.csv")])
    assert status == cli.EXIT_FAILED == 3
    err = capsys.readouterr().err
    assert err == "orvelis-plot: RuntimeError: something unforeseen over two lines\n", err
