"""len(index), `id in index` and repr(index) on every kind."""
import numpy as np
import pytest

import vorn

DIM = 8


def rows(n, seed=0):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def trained_ivf(**kwargs):
    index = vorn.IVFIndex(DIM, 100, nprobe=4, **kwargs)
    index.train(rows(2000, 1), max_iters=3, seed=1)
    return index


def make(kind, custom_ids=False):
    if kind == "flat":
        return vorn.FlatIndex(DIM, custom_ids=custom_ids)
    if kind == "ivf":
        return trained_ivf(custom_ids=custom_ids)
    if kind == "hnsw":
        return vorn.HNSWIndex(DIM, custom_ids=custom_ids)
    return vorn.RefineIndex(trained_ivf(), k_factor=3, custom_ids=custom_ids)


KINDS = ["flat", "ivf", "hnsw", "refine"]


@pytest.mark.parametrize("kind", KINDS)
def test_len_and_in_follow_adds_removes_and_compaction(kind):
    index = make(kind, custom_ids=True)
    assert len(index) == 0 and 5 not in index
    index.add(rows(30), ids=np.arange(100, 130))
    assert len(index) == 30
    assert 100 in index and np.int64(129) in index and np.uint8(110) in index
    assert 130 not in index and 0 not in index and -1 not in index and 2**70 not in index
    index.remove([100, 101, 555])
    assert len(index) == 28 == index.size()
    assert 100 not in index and 102 in index
    index.compact()
    assert len(index) == 28 and 101 not in index and 129 in index


@pytest.mark.parametrize("bad", [1.5, np.float64(2.0), "3", None, True, np.bool_(True), [1], object()])
def test_in_refuses_what_is_not_an_integer(flat, bad):
    with pytest.raises(TypeError, match="an id must be an integer|incompatible"):
        _ = bad in flat


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: vorn.FlatIndex(DIM), "<vorn.FlatIndex dim=8 size=0 metric=l2>"),
        (lambda: vorn.FlatIndex(DIM, custom_ids=True, metric="ip"),
         "<vorn.FlatIndex dim=8 size=0 metric=ip custom_ids=True>"),
        (lambda: vorn.IVFIndex(DIM, 100, nprobe=4), "<vorn.IVFIndex dim=8 size=0 metric=l2 nlist=100 nprobe=4 "
         "trained=False>"),
        (lambda: trained_ivf(metric="cosine"), "<vorn.IVFIndex dim=8 size=0 metric=cosine nlist=100 nprobe=4>"),
        (lambda: vorn.HNSWIndex(DIM, M=6), "<vorn.HNSWIndex dim=8 size=0 metric=l2 M=6 ef_search=64>"),
        (lambda: vorn.RefineIndex(trained_ivf(), k_factor=3),
         "<vorn.RefineIndex dim=8 size=0 metric=l2 k_factor=3 base=<vorn.IVFIndex dim=8 size=0 metric=l2 "
         "nlist=100 nprobe=4>>"),
    ],
)
def test_repr_names_kind_shape_and_settings(build, expected):
    assert repr(build()) == expected


def test_repr_follows_size_and_settings():
    index = vorn.IVFIndex(DIM, 100, nprobe=4)
    index.enable_pq(2, 16)
    index.train(rows(2000, 1), max_iters=3, seed=1)
    index.add(rows(10))
    index.nprobe = 9
    assert repr(index) == "<vorn.IVFIndex dim=8 size=10 metric=l2 nlist=100 nprobe=9 pq=2x16>"
    sq = vorn.IVFIndex(DIM, 100, nprobe=2, metric="ip")
    sq.enable_sq("fp16")
    assert repr(sq) == "<vorn.IVFIndex dim=8 size=0 metric=ip nlist=100 nprobe=2 sq=fp16 trained=False>"
    hnsw = vorn.HNSWIndex(DIM)
    hnsw.add(rows(3))
    hnsw.ef_search = 11
    assert "size=3" in repr(hnsw) and "ef_search=11" in repr(hnsw)


def test_repr_says_when_the_index_is_memory_mapped(tmp_path):
    index = vorn.RefineIndex(trained_ivf(), k_factor=3)
    index.add(rows(20))
    index.save(tmp_path / "r.vorn")
    mapped = vorn.load(tmp_path / "r.vorn", mmap=True)
    assert repr(mapped) == ("<vorn.RefineIndex dim=8 size=20 metric=l2 memory_mapped=True k_factor=3 "
                            "base=<vorn.IVFIndex dim=8 size=20 metric=l2 memory_mapped=True nlist=100 nprobe=4>>")
    assert "memory_mapped" not in repr(vorn.load(tmp_path / "r.vorn"))
