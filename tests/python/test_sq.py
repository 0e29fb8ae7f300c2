"""Scalar quantization of IVF lists: IVFIndex.enable_sq("sq8" | "fp16"), its
configuration rules, answers, copies and make_index."""
import pickle

import numpy as np
import pytest

import vorn
from support import DIM, trained_ivf

KINDS = ["sq8", "fp16"]
METRICS = ["l2", "ip", "cosine"]


@pytest.mark.parametrize("bad", ["", "SQ8", "sq4", "none", "pq"])
def test_unknown_kind_is_refused_and_changes_nothing(bad):
    index = vorn.IVFIndex(DIM, 100)
    index.enable_sq("fp16")
    with pytest.raises(ValueError, match=r"^scalar quantizer kind must be 'sq8' or 'fp16'$"):
        index.enable_sq(bad)
    assert index.sq_kind == "fp16"
    with pytest.raises(TypeError):
        index.enable_sq(8)


def test_pq_and_sq_exclude_each_other_and_precede_training(training):
    index = vorn.IVFIndex(DIM, 100)
    assert index.sq_kind is None
    index.enable_sq("fp16")
    index.enable_sq("sq8")  # the second call before training wins
    with pytest.raises(ValueError, match=r"^enable_pq cannot be combined with enable_sq$"):
        index.enable_pq(4, 16)
    assert index.sq_kind == "sq8"
    index.train(training, max_iters=4, seed=7)
    for call in (lambda: index.enable_sq("fp16"), lambda: index.enable_sq("sq8")):
        with pytest.raises(RuntimeError, match=r"^enable_sq must be called before train\(\)/add\(\)$"):
            call()
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        index.enable_pq(4)
    assert index.sq_kind == "sq8"

    pq = vorn.IVFIndex(DIM, 100)
    pq.enable_pq(4, 16)
    with pytest.raises(ValueError, match=r"^enable_sq cannot be combined with enable_pq$"):
        pq.enable_sq("sq8")
    assert pq.sq_kind is None


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", KINDS)
def test_answers_match_flat_closely_and_batch_equals_single(kind, metric, rng, training):
    data = rng.standard_normal((2000, DIM)).astype(np.float32)
    queries = rng.standard_normal((30, DIM)).astype(np.float32)
    sq = trained_ivf(training, nprobe=100, sq=kind, metric=metric)
    flat = trained_ivf(training, nprobe=100, metric=metric)
    for index in (sq, flat):
        index.add(data)
    ids, dists = sq.batch_query(queries, 10)
    flat_ids, _ = flat.batch_query(queries, 10)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, flat_ids)])
    assert recall >= (0.9 if kind == "sq8" else 0.99)
    for i, q in enumerate(queries):
        one_ids, one_dists = sq.query(q, 10)
        np.testing.assert_array_equal(one_ids, ids[i])
        np.testing.assert_array_equal(one_dists, dists[i])
    # Filtered answers hold only allowed ids and equal the single filtered ones.
    view = sq.filtered(allow=np.arange(0, 2000, 3))
    v_ids, v_dists = view.batch_query(queries, 5)
    assert np.all(v_ids % 3 == 0)
    one_ids, one_dists = view.query(queries[4], 5)
    np.testing.assert_array_equal(one_ids, v_ids[4])
    np.testing.assert_array_equal(one_dists, v_dists[4])


@pytest.mark.parametrize("kind", KINDS)
def test_get_returns_the_decoded_vector(kind, rng, training):
    index = trained_ivf(training, nprobe=100, sq=kind)
    data = training[:50] * np.float32(0.9)  # inside the ranges sq8 learnt from training
    index.add(data)
    got = index.get(np.arange(50))
    assert got.dtype == np.float32 and got.shape == (50, DIM)
    assert not np.array_equal(got, data)  # quantized, not the rows themselves
    # sq8: half a step of the trained range; fp16: half a unit in the last place.
    step = (training.max(axis=0) - training.min(axis=0)) / 255
    tolerance = step / 2 * 1.001 if kind == "sq8" else np.abs(data) * 2.0**-11
    assert np.all(np.abs(got - data) <= tolerance)
    # A stored vector is at distance 0 from its decoded self.
    ids, dists = index.query(got[7], 1)
    assert ids[0] == 7 and dists[0] == 0.0


@pytest.mark.parametrize("kind", KINDS)
def test_copies_files_and_compaction_keep_the_quantizer(kind, rng, training, tmp_path):
    index = trained_ivf(training, nprobe=9, sq=kind, custom_ids=True)
    data = rng.standard_normal((300, DIM)).astype(np.float32)
    index.add(data, ids=np.arange(300) * 2)
    index.remove([0, 2, 4])
    raw = index.serialize()
    assert raw[4] == 5  # the format version that holds a scalar quantizer
    index.save(tmp_path / "sq.vorn")
    queries = data[:20] + 0.01
    expected = index.batch_query(queries, 6)
    for other in (vorn.deserialize(raw), vorn.load(tmp_path / "sq.vorn"), pickle.loads(pickle.dumps(index))):
        assert other.sq_kind == kind
        got = other.batch_query(queries, 6)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    rows = index.get([6, 8, 598])
    index.compact()
    np.testing.assert_array_equal(index.get([6, 8, 598]), rows)
    got = index.batch_query(queries, 6)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_refine_over_sq_reranks_exactly(rng, training):
    data = rng.standard_normal((500, DIM)).astype(np.float32)
    refine = vorn.RefineIndex(trained_ivf(training, nprobe=100, sq="sq8"), k_factor=4)
    refine.add(data)
    q = data[3] + 0.001
    ids, dists = refine.query(q, 1)
    assert ids[0] == 3
    assert dists[0] == vorn.l2_distance(q[None, :], data[3:4])[0]
    again = vorn.deserialize(refine.serialize())
    assert again.base.sq_kind == "sq8"


def test_make_index_takes_the_kind_from_options():
    opts = vorn.IndexOptions()
    assert opts.sq is None
    opts.sq = "fp16"
    with pytest.raises(ValueError, match=r"^scalar quantizer kind must be 'sq8' or 'fp16'$"):
        opts.sq = "int8"
    assert opts.sq == "fp16"
    made = vorn.make_index(vorn.IndexType.IVF, DIM, opts)
    assert made.sq_kind == "fp16"
    opts.pq_subspaces = 4
    with pytest.raises(ValueError, match=r"^enable_sq cannot be combined with enable_pq$"):
        vorn.make_index(vorn.IndexType.IVF, DIM, opts)
    opts.sq = None
    assert vorn.make_index(vorn.IndexType.IVF, DIM, opts).sq_kind is None
