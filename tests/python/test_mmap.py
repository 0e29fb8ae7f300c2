"""vorn.load(path, mmap=True): indexes served in place from a read-only
mapping of their file. They answer exactly as the loaded index, refuse every
change with RuntimeError and change nothing, save (also over their own file),
copy into ordinary indexes, and loading them reads only metadata."""
import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

import vorn
from support import DIM, trained_ivf

READ_ONLY = "index is memory-mapped read-only: load it without mmap=True to modify it"
METRICS = [vorn.Metric.L2, vorn.Metric.IP, vorn.Metric.COSINE]
KINDS = ["flat", "flat-custom", "ivf-flat", "ivf-pq", "ivf-sq8", "ivf-fp16", "hnsw", "refine-ivf-pq", "refine-hnsw"]


def build(kind, metric, data, training, compacted):
    """A filled index with a few vectors removed; compacted ones keep their ids
    through a compaction (file version 3, or 4 for IP and COSINE)."""
    n = len(data)
    if kind == "flat-custom":
        index = vorn.FlatIndex(DIM, custom_ids=True, metric=metric)
        index.add(data, ids=np.arange(n) * 3 + 5)
        index.remove([5, 11])
    else:
        if kind == "flat":
            index = vorn.FlatIndex(DIM, metric=metric)
        elif kind == "ivf-flat":
            index = trained_ivf(training, nprobe=7, metric=metric)
        elif kind == "ivf-pq":
            index = trained_ivf(training, nprobe=7, pq=(4, 16), metric=metric)
        elif kind in ("ivf-sq8", "ivf-fp16"):
            index = vorn.IVFIndex(DIM, 100, 7, metric=metric)
            index.enable_sq(kind.removeprefix("ivf-"))
            index.train(training, max_iters=4, seed=7)
        elif kind == "hnsw":
            index = vorn.HNSWIndex(DIM, M=4, ef_construction=12, seed=9, metric=metric)
            index.ef_search = 5  # the graph is walked, not scanned
        elif kind == "refine-ivf-pq":
            index = vorn.RefineIndex(trained_ivf(training, nprobe=7, pq=(4, 16), metric=metric), k_factor=2)
        else:
            index = vorn.RefineIndex(vorn.HNSWIndex(DIM, M=4, ef_construction=12, seed=3, metric=metric), k_factor=2)
        index.add(data)
        index.remove([0, 1, 50])
    if compacted:
        index.compact()
    return index


def answers(index, queries):
    """Everything the index answers to queries: single and batch queries,
    filtered views (allow and deny, single and batch), get, contains."""
    out = [index.query(q, 5) for q in queries[:4]]
    out.append(index.batch_query(queries, 7))
    ids = [int(i) for i in np.unique(out[-1][0]) if i >= 0]
    for view in (index.filtered(allow=ids[::2]), index.filtered(deny=ids[::3])):
        out.append(view.query(queries[0], 5))
        out.append(view.batch_query(queries, 5))
    out.append(index.get(ids))
    out.append(index.contains(list(range(-1, 700))))
    return out


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, tuple):
            for u, v in zip(x, y):
                np.testing.assert_array_equal(u, v)
        else:
            np.testing.assert_array_equal(x, y)


def base_of(index):
    return index.base if isinstance(index, vorn.RefineIndex) else index


def settings(index):
    """Settings that touch no stored data, each with the values it takes."""
    base = base_of(index)
    out = []
    if isinstance(base, vorn.IVFIndex):
        out.append((base, "nprobe", [1, 100]))
        if base.metric == vorn.Metric.L2:
            out.append((base, "pq_distance", [vorn.PQDistance.SDC, vorn.PQDistance.ADC]))
            out.append((base, "precomputed_tables", [False, True]))
    if isinstance(base, vorn.HNSWIndex):
        out.append((base, "ef_search", [1, 50]))
    if isinstance(index, vorn.RefineIndex):
        out.append((index, "k_factor", [1, 5]))
    return out


@pytest.mark.parametrize("compacted", [False, True], ids=["kept", "compacted"])
@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.name)
@pytest.mark.parametrize("kind", KINDS)
def test_mapped_answers_as_loaded(kind, metric, compacted, data, training, tmp_path):
    path = tmp_path / "index.vorn"
    build(kind, metric, data, training, compacted).save(path)
    loaded = vorn.load(path)
    mapped = vorn.load(path, mmap=True)
    assert mapped.memory_mapped and not loaded.memory_mapped
    if isinstance(mapped, vorn.RefineIndex):
        assert mapped.base.memory_mapped
    assert type(mapped) is type(loaded) and mapped.size() == loaded.size() and mapped.metric == metric
    assert mapped.serialize() == path.read_bytes()
    queries = data[::9] + np.float32(0.01)
    assert_same(answers(mapped, queries), answers(loaded, queries))
    # Settings of in-memory state work on both alike.
    for (m_obj, name, values), (l_obj, _, _) in zip(settings(mapped), settings(loaded)):
        for value in values:
            setattr(m_obj, name, value)
            setattr(l_obj, name, value)
            assert_same(answers(mapped, queries), answers(loaded, queries))
    # Copies are ordinary in-memory indexes that answer alike.
    for copied in (pickle.loads(pickle.dumps(mapped)), copy.deepcopy(mapped), copy.copy(mapped)):
        assert not copied.memory_mapped
        assert_same(answers(copied, queries), answers(loaded, queries))


def changes(index, data, training):
    """Every call that would change stored data, by name."""
    out = {
        "add": lambda: index.add(data[:2], ids=[900, 901] if index.custom_ids else None),
        "remove": lambda: index.remove([2, 3]),
        "compact": index.compact,
        "wrap": lambda: vorn.RefineIndex(index),
    }
    if isinstance(index, vorn.IVFIndex):
        out["train"] = lambda: index.train(training)
        out["enable_pq"] = lambda: index.enable_pq(4, 16)
        out["enable_sq"] = lambda: index.enable_sq("sq8")
    return out


@pytest.mark.parametrize("kind", KINDS + ["ivf-untrained", "ivf-empty"])
def test_mapped_refuses_changes_and_changes_nothing(kind, data, training, tmp_path):
    path = tmp_path / "index.vorn"
    if kind == "ivf-untrained":
        vorn.IVFIndex(DIM, 100).save(path)
    elif kind == "ivf-empty":
        trained_ivf(training).save(path)  # a wrapper would take it, were it not mapped
    else:
        build(kind, vorn.Metric.L2, data, training, False).save(path)
    mapped = vorn.load(path, mmap=True)
    before = mapped.serialize()
    for name, change in changes(mapped, data, training).items():
        with pytest.raises(RuntimeError) as raised:
            change()
        assert str(raised.value) == READ_ONLY, name
        assert mapped.serialize() == before, name
    assert path.read_bytes() == before


def test_save_over_the_mapped_file_and_elsewhere(data, training, tmp_path):
    path = tmp_path / "index.vorn"
    build("refine-ivf-pq", vorn.Metric.L2, data, training, False).save(path)
    loaded = vorn.load(path)
    mapped = vorn.load(path, mmap=True)
    before = path.read_bytes()
    # Written aside and renamed over: the mapping keeps the old file.
    mapped.save(path)
    mapped.save(tmp_path / "other.vorn")
    assert path.read_bytes() == before == (tmp_path / "other.vorn").read_bytes()
    queries = data[::7]
    assert_same(answers(mapped, queries), answers(loaded, queries))
    assert_same(answers(vorn.load(path, mmap=True), queries), answers(loaded, queries))


def test_damaged_files_are_refused_as_by_load(data, tmp_path):
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(data, ids=np.arange(len(data)) + 10)
    good = index.serialize()
    damaged = {
        "truncated": good[:-3],
        "cut in the rows": good[:200],
        "bad magic": b"XORN" + good[4:],
        "bad version": good[:4] + (99).to_bytes(4, "little") + good[8:],
        "lying row count": good[:17] + (10**9).to_bytes(8, "little") + good[25:],
        "trailing bytes": good + b"\0",
        "empty": b"",
    }
    for name, raw in damaged.items():
        path = tmp_path / "damaged.vorn"
        path.write_bytes(raw)
        with pytest.raises(RuntimeError) as by_load:
            vorn.load(path)
        with pytest.raises(RuntimeError) as by_map:
            vorn.load(path, mmap=True)
        assert str(by_map.value) == str(by_load.value), name
    with pytest.raises(RuntimeError, match="cannot open"):
        vorn.load(tmp_path / "missing.vorn", mmap=True)
    with pytest.raises(RuntimeError, match="cannot open"):
        vorn.load(tmp_path, mmap=True)


CHILD = """
import sys, numpy as np, vorn
index = vorn.load(sys.argv[1], mmap=True)
ids, dist = index.batch_query(np.load(sys.argv[2]), 5)
np.save(sys.argv[3], ids); np.save(sys.argv[4], dist)
"""


def test_two_processes_map_one_file(data, training, tmp_path):
    path = tmp_path / "index.vorn"
    build("hnsw", vorn.Metric.COSINE, data, training, False).save(path)
    mapped = vorn.load(path, mmap=True)
    queries = data[::11]
    np.save(tmp_path / "q.npy", queries)
    outs = [(tmp_path / f"ids{i}.npy", tmp_path / f"dist{i}.npy") for i in range(2)]
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(tmp_path / "q.npy"), str(i), str(d)])
                for i, d in outs]
    for child in children:
        assert child.wait(timeout=120) == 0
    want = mapped.batch_query(queries, 5)
    for i, d in outs:
        np.testing.assert_array_equal(np.load(i), want[0])
        np.testing.assert_array_equal(np.load(d), want[1])


def mapping_rss_bytes(path):
    """Resident bytes of this process's mappings of path (/proc/self/smaps)."""
    total, inside = 0, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                inside = len(fields) >= 6 and fields[5] == str(path)
            elif inside and fields[0] == "Rss:":
                total += int(fields[1]) * 1024
    return total


@pytest.mark.parametrize("kind", ["flat", "ivf-flat"])
def test_loading_reads_no_vectors(kind, rng, tmp_path):
    """Mapping a 25 MB index touches its metadata only: the file's resident
    part stays a small fraction of it until queries read the vectors."""
    rows = rng.standard_normal((100_000, 64)).astype(np.float32)
    if kind == "flat":
        index = vorn.FlatIndex(64)
    else:
        index = vorn.IVFIndex(64, 100, 4)
        index.train(rows[:5000], max_iters=2, seed=1)
    index.add(rows)
    path = tmp_path / "big.vorn"
    index.save(path)
    del index
    mapped = vorn.load(path, mmap=True)
    size = path.stat().st_size
    assert mapping_rss_bytes(path) < size // 4
    mapped.batch_query(rows[:64], 3)  # reads the probed vectors in place
    assert mapping_rss_bytes(path) > 0
