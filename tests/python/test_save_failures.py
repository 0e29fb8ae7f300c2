"""Saving onto a failing file system: a missing directory, a read-only one, a
full one, and a target the final rename cannot replace. Every failure raises
the save's own error, leaves an earlier file at the target byte for byte as it
was and leaves no temporary file behind.

Each fault is made two ways. Where the test may mount (root), a small tmpfs
is remounted read-only or filled up: the real thing. Everywhere, the save runs
in a child process that meets the same fault without a mount: a directory
without write permission (for root, the child gives up the capabilities that
let root ignore permission bits, through setpriv), or a file size limit
(RLIMIT_FSIZE, with SIGXFSZ ignored) that makes the write fail part-way as a
full disk does."""
import contextlib
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorn


def flat_index(rows, dim=16, seed=0):
    index = vorn.FlatIndex(dim)
    index.add(np.random.default_rng(seed).standard_normal((rows, dim)).astype(np.float32))
    return index


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


def tmp_message(before, target, after=""):
    """The exact message naming a save's own temporary file of `target`:
    "<target>.<16 hex digits>.tmp"."""
    return re.compile(re.escape(f"{before}{target}") + r"\.[0-9a-f]{16}\.tmp" + re.escape(after))


@contextlib.contextmanager
def tmpfs(directory, size):
    """Mounts a fresh tmpfs of `size` on `directory`; unmounts on the way out."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    directory.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield directory
    finally:
        subprocess.run(["umount", str(directory)], check=True)


def failed_save_in_child(index, target, earlier, setup):
    """Saves `index` to `target` in a child process that runs `setup` (Python
    source) first; returns the child's RuntimeError message (None if the save
    worked). The target must still hold `earlier` (None: no file) and no
    temporary file may be left next to it."""
    source = target.parent.parent / "source.vorn"
    index.save(source)
    before = listing(target.parent)
    child = textwrap.dedent(f"""
        import os, resource, signal, sys
        import vorn
        index = vorn.load({str(source)!r})
        {setup}
        try:
            index.save({str(target)!r})
        except RuntimeError as e:
            print(e, end="")
            sys.exit(3)
    """)
    command = [sys.executable, "-c", child]
    if os.geteuid() == 0:
        # Without these capabilities root meets permission bits like anyone.
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode in (0, 3), done.stderr
    if earlier is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == earlier
    assert listing(target.parent) == before
    return done.stdout if done.returncode == 3 else None


def remount_read_only(directory):
    subprocess.run(["mount", "-o", "remount,ro", str(directory)], check=True)


def expect_failed_save(index, target, message, earlier):
    """The save raises RuntimeError `message` (a pattern the whole message
    matches); the target still holds `earlier` (None: no file) and no
    temporary file is left next to it."""
    parent = target.parent
    before = listing(parent) if parent.exists() else None
    with pytest.raises(RuntimeError) as e:
        index.save(target)
    assert type(e.value) is RuntimeError
    if message is not None:
        assert message.fullmatch(str(e.value)), str(e.value)
    if earlier is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == earlier
    assert (listing(parent) if parent.exists() else None) == before
    assert not target.with_name(target.name + ".tmp").exists()
    return e.value


def big_index(kind, rows, seed=0):
    """An index of `kind` holding `rows` 16-dim vectors (about 64 bytes each,
    twice that for a wrapper, which keeps its own copy)."""
    data = np.random.default_rng(seed).standard_normal((rows, 16)).astype(np.float32)
    if kind == "flat":
        index = vorn.FlatIndex(16)
    elif kind == "ivf":
        index = vorn.IVFIndex(16, 100, 5)
        training = np.random.default_rng(99).standard_normal((200, 16)).astype(np.float32)
        index.train(training, max_iters=2, seed=1)
    else:
        index = vorn.RefineIndex(vorn.FlatIndex(16), 2)
    index.add(data)
    return index


KINDS = ["flat", "ivf", "refine"]


@pytest.mark.parametrize("kind", KINDS)
def test_missing_directory(tmp_path, kind):
    target = tmp_path / "missing" / "index.vorn"
    expect_failed_save(big_index(kind, 10), target, tmp_message("cannot open ", target, " for writing"), None)
    assert listing(tmp_path) == []


def test_read_only_file_system(tmp_path):
    index = flat_index(10)
    with tmpfs(tmp_path / "ro", "1m") as directory:
        target = directory / "index.vorn"
        flat_index(5, seed=1).save(target)
        earlier = target.read_bytes()
        remount_read_only(directory)
        expect_failed_save(index, target, tmp_message("cannot open ", target, " for writing"), earlier)
        # A fresh name fails the same way and creates nothing.
        other = directory / "other.vorn"
        expect_failed_save(index, other, tmp_message("cannot open ", other, " for writing"), None)


def test_directory_without_write_permission(tmp_path):
    index = flat_index(10)
    directory = tmp_path / "ro"
    directory.mkdir()
    target = directory / "index.vorn"
    flat_index(5, seed=1).save(target)
    earlier = target.read_bytes()
    directory.chmod(0o555)
    try:
        for name, before in ((target, earlier), (directory / "other.vorn", None)):
            message = failed_save_in_child(index, name, before, setup="")
            assert message is not None, "the save wrote into a directory without write permission"
            assert tmp_message("cannot open ", name, " for writing").fullmatch(message), message
    finally:
        directory.chmod(0o755)


@pytest.mark.parametrize("kind", KINDS)
def test_full_file_system(tmp_path, kind):
    # 1 MiB of room: 100 rows fit, 20000 rows (1.3 MB and more) cannot.
    with tmpfs(tmp_path / "small", "1m") as directory:
        target = directory / "index.vorn"
        big_index(kind, 100).save(target)
        earlier = target.read_bytes()
        expect_failed_save(big_index(kind, 20000, seed=2), target, tmp_message("failed to write ", target), earlier)
        # The partial temporary file was removed, so its space is free again:
        # a save that fits still works, and the file loads.
        big_index(kind, 200, seed=3).save(target)
        assert vorn.load(target).size() == 200
        assert listing(directory) == ["index.vorn"]


@pytest.mark.parametrize("kind", KINDS)
def test_write_cut_short_by_a_file_size_limit(tmp_path, kind):
    # The same fault as a full disk, a write that fails part-way, made by a
    # 1 MiB limit on the size of any file the child writes.
    directory = tmp_path / "limited"
    directory.mkdir()
    target = directory / "index.vorn"
    big_index(kind, 100).save(target)
    earlier = target.read_bytes()
    limit = "signal.signal(signal.SIGXFSZ, signal.SIG_IGN); resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))"
    message = failed_save_in_child(big_index(kind, 20000, seed=2), target, earlier, setup=limit)
    assert message is not None, "a save of 1.3 MB or more went through a 1 MiB file size limit"
    assert tmp_message("failed to write ", target).fullmatch(message), message


def test_rename_onto_a_directory(tmp_path):
    # The temporary file is written completely, then the rename cannot
    # replace a non-empty directory: the standard library's filesystem error
    # (its wording is the library's), and the temporary file is removed.
    target = tmp_path / "index.vorn"
    target.mkdir()
    (target / "keep").write_bytes(b"x")
    with pytest.raises(RuntimeError) as e:
        flat_index(10).save(target)
    assert type(e.value) is RuntimeError
    assert target.is_dir() and (target / "keep").read_bytes() == b"x"
    assert listing(tmp_path) == ["index.vorn"]
