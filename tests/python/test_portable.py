"""The kernels without AVX2: the CPU-feature mask selects the portable
kernels, an emulated CPU without AVX2 runs every index kind without one AVX2
instruction, and files written on the AVX2 path answer with the same ids on
the portable one."""
import os
import platform
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vorn

WORKLOAD = os.path.join(os.path.dirname(__file__), "programs", "kernel_workload.py")
X86 = platform.machine() in ("x86_64", "AMD64")


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def run(args, mask=None, **kw):
    env = dict(os.environ)
    env.pop("VORN_TEST_MASK_CPU_FEATURES", None)
    if mask:
        env["VORN_TEST_MASK_CPU_FEATURES"] = mask
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=600, **kw)


@pytest.mark.parametrize("mask", ["avx2", "fma", "avx2,fma", "f16c"])
def test_masked_features_select_the_portable_kernels(mask):
    done = run([sys.executable, "-c", "import vorn; print(vorn.kernel_isa)"], mask=mask)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("portable" if X86 else "neon")


def test_the_best_kernels_run_where_the_cpu_has_them():
    done = run([sys.executable, "-c", "import vorn; print(vorn.kernel_isa)"])
    assert done.returncode == 0, done.stderr
    if X86:
        want = "avx2" if {"avx2", "fma", "f16c"} <= cpu_flags() else "portable"
    else:
        want = "neon"
    assert done.stdout.strip() == want


@pytest.mark.skipif(not X86, reason="emulates an x86-64 CPU")
def test_a_cpu_without_avx2_runs_every_index_kind():
    # Nehalem: SSE4.2, no AVX. The emulator refuses every AVX instruction
    # (SIGILL), the engine's, the module's and its initialisation's alike.
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("qemu-x86_64 (Debian qemu-user) is not installed")
    done = run([qemu, "-cpu", "Nehalem", sys.executable, WORKLOAD])
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.split()
    assert lines[0] == "portable"
    assert done.stdout.strip().endswith("batch equals single"), done.stdout


def test_masked_workload_keeps_batch_equal_to_single():
    done = run([sys.executable, WORKLOAD], mask="avx2,fma")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split()[0] == ("portable" if X86 else "neon")
    assert done.stdout.strip().endswith("batch equals single"), done.stdout


ANSWER = """
import sys, numpy as np, vorn
index = vorn.load(sys.argv[1], mmap=sys.argv[3] == "mmap")
queries = np.load(sys.argv[2])
ids, dists = index.batch_query(queries, 10)
np.savez(sys.argv[2] + ".out.npz", ids=ids, dists=dists, isa=vorn.kernel_isa)
"""


def build(kind, metric, data):
    dim = data.shape[1]
    if kind == "flat":
        index = vorn.FlatIndex(dim, metric=metric)
    elif kind == "hnsw":
        index = vorn.HNSWIndex(dim, metric=metric)
    else:
        index = vorn.IVFIndex(dim, 100, nprobe=8, metric=metric)
        if kind == "ivfpq":
            index.enable_pq(8)
        elif kind == "ivfsq":
            index.enable_sq("sq8")
        index.train(data)
    index.add(data)
    return index


@pytest.mark.parametrize("kind,metric", [("flat", "l2"), ("flat", "cosine"), ("ivf", "ip"), ("ivfpq", "l2"),
                                         ("ivfsq", "l2"), ("hnsw", "cosine")])
def test_a_file_answers_with_the_same_ids_on_the_portable_path(tmp_path, kind, metric):
    # Written and queried on this process's kernels, queried again in a
    # process on the portable ones: the same ids in the same order (random
    # data has no distance ties within rounding), distances within rounding.
    rng = np.random.default_rng(11)
    data = rng.standard_normal((4000, 32)).astype(np.float32)
    queries = rng.standard_normal((40, 32)).astype(np.float32)
    index = build(kind, metric, data)
    want_ids, want_dists = index.batch_query(queries, 10)
    path = str(tmp_path / "index.vorn")
    index.save(path)
    qpath = str(tmp_path / "queries.npy")
    np.save(qpath, queries)
    for how in ("load", "mmap"):
        done = run([sys.executable, "-c", ANSWER, path, qpath, how], mask="avx2,fma")
        assert done.returncode == 0, done.stderr
        got = np.load(qpath + ".out.npz")
        assert str(got["isa"]) == ("portable" if X86 else "neon")
        np.testing.assert_array_equal(got["ids"], want_ids, err_msg=how)
        np.testing.assert_allclose(got["dists"], want_dists, rtol=1e-5, atol=1e-5, err_msg=how)
