"""PQCodebook bindings: construction, training, encoding, ADC and SDC distances."""
import numpy as np
import pytest

import vorn

M, K, D = 4, 16, 8


@pytest.fixture
def vectors(rng):
    return rng.standard_normal((300, D)).astype(np.float32)


@pytest.fixture
def codebook(vectors):
    cb = vorn.PQCodebook(D, M, K)
    cb.train(vectors, max_iters=5, seed=3)
    return cb


def test_constructor():
    cb = vorn.PQCodebook(D, M)
    assert (cb.dim(), cb.num_subspaces(), cb.centroids_per_subspace()) == (D, M, 256)
    assert vorn.PQCodebook(dim=6, num_subspaces=3, centroids_per_subspace=1).centroids_per_subspace() == 1
    for args, message in [
        ((8, 3), "dim must be divisible by num_subspaces"),
        ((8, 2, 0), "centroids_per_subspace must be in [1, 256]"),
        ((8, 2, 257), "centroids_per_subspace must be in [1, 256]"),
        ((0, 0), "dim and num_subspaces must be >= 1"),
    ]:
        with pytest.raises(ValueError) as info:
            vorn.PQCodebook(*args)
        assert str(info.value) == message
    for args in [(8, 2.0), (-8, 2), (8,), (8, 2, None)]:
        with pytest.raises(TypeError):
            vorn.PQCodebook(*args)


def test_training_checks_and_seeds(vectors):
    cb = vorn.PQCodebook(D, M, K)
    with pytest.raises(ValueError, match=r"^training vector dimension does not match codebook dimension$"):
        cb.train(np.zeros((50, D + 2), np.float32))
    with pytest.raises(ValueError, match=r"^training set must have at least centroids_per_subspace_ vectors$"):
        cb.train(vectors[:K - 1])
    for seed in (-1, 2**32, 0.5):
        with pytest.raises(TypeError):
            cb.train(vectors, seed=seed)
    for seed in (None, 0, 2**32 - 1):
        cb.train(vectors, 2, seed)
    with pytest.raises(TypeError):
        cb.train(vectors.tolist())

    # Same data and seed: same codebook.
    codes = []
    for _ in range(2):
        cb = vorn.PQCodebook(D, M, K)
        cb.train(vectors.astype(np.float64), max_iters=5, seed=11)
        codes.append([cb.encode(v) for v in vectors[:20]])
    np.testing.assert_array_equal(codes[0], codes[1])


def test_encode_and_adc_table(codebook, vectors):
    for v in vectors[:20]:
        code = codebook.encode(v)
        assert code.dtype == np.uint8 and code.shape == (M,)
        table = codebook.compute_adc_table(v)
        assert table.dtype == np.float32 and table.shape == (M * K,)
        # The code picks each subspace's nearest centroid (lowest on ties).
        np.testing.assert_array_equal(code, table.reshape(M, K).argmin(axis=1))
        expected = np.float32(0)
        for m in range(M):
            expected = np.float32(expected + table[m * K + code[m]])
        assert codebook.distance_adc(table, code) == expected
    np.testing.assert_array_equal(codebook.encode(vectors[0].astype(np.float64)), codebook.encode(vectors[0]))
    with pytest.raises(ValueError, match=r"^vector dimension does not match codebook dimension$"):
        codebook.encode(vectors[0, :4])
    with pytest.raises(ValueError, match=r"^query dimension does not match codebook dimension$"):
        codebook.compute_adc_table(np.zeros(D + 1, np.float32))
    for call in (lambda: codebook.encode(vectors[:2]), lambda: codebook.encode(vectors[0].tolist()),
                 lambda: codebook.compute_adc_table(vectors[:1])):
        with pytest.raises(TypeError):
            call()


def test_distance_adc_checks(codebook, vectors):
    table = codebook.compute_adc_table(vectors[0])
    code = codebook.encode(vectors[1])
    other = vorn.PQCodebook(12, M, K)  # another codebook with the same M and K
    assert other.distance_adc(table, code) == codebook.distance_adc(table, code)
    cases = [
        (table[:-1], code, "table must come from compute_adc_table"),
        (table[:-1], np.full(M + 1, 255, np.uint8), "table must come from compute_adc_table"),
        (table, np.zeros(M + 1, np.uint8), "code length must equal num_subspaces"),
        (table, np.zeros(M - 1, np.uint8), "code length must equal num_subspaces"),
        (table, np.array([0, 0, 0, K], np.uint8), "code values must be < centroids_per_subspace"),
        (table, np.array([255, 0, 0, 0], np.uint8), "code values must be < centroids_per_subspace"),
    ]
    for t, c, message in cases:
        with pytest.raises(ValueError) as info:
            codebook.distance_adc(t, c)
        assert str(info.value) == message
    assert codebook.distance_adc(table.astype(np.float64), code.astype(np.int64)) == \
        codebook.distance_adc(table, code)
    with pytest.raises(TypeError):
        codebook.distance_adc(table, code.tolist())


def test_distance_sdc(codebook, vectors):
    a, b = codebook.encode(vectors[0]), codebook.encode(vectors[1])
    assert codebook.distance_sdc(a, a) == 0.0
    assert codebook.distance_sdc(a, b) == codebook.distance_sdc(b, a) > 0.0
    assert isinstance(codebook.distance_sdc(a, b), float)
    bad = np.array([0, K, 0, 0], np.uint8)
    cases = [
        (a[:-1], b, "code length must equal num_subspaces"),
        (a, np.zeros(M + 1, np.uint8), "code length must equal num_subspaces"),
        (a[:-1], bad, "code length must equal num_subspaces"),
        (bad, b, "code values must be < centroids_per_subspace"),
        (a, bad, "code values must be < centroids_per_subspace"),
    ]
    for x, y, message in cases:
        with pytest.raises(ValueError) as info:
            codebook.distance_sdc(x, y)
        assert str(info.value) == message


def test_distance_sdc_on_untrained_codebook():
    cb = vorn.PQCodebook(D, M, K)
    code = np.zeros(M, np.uint8)
    with pytest.raises(RuntimeError):
        cb.distance_sdc(code, code)
    # Length and value checks come first.
    with pytest.raises(ValueError, match=r"^code length must equal num_subspaces$"):
        cb.distance_sdc(code[:1], code)


def test_single_centroid_codebook(vectors):
    cb = vorn.PQCodebook(D, 2, 1)
    cb.train(vectors[:5], seed=0)
    code = cb.encode(vectors[7])
    np.testing.assert_array_equal(code, [0, 0])
    assert cb.distance_sdc(code, cb.encode(vectors[9])) == 0.0
    assert cb.compute_adc_table(vectors[7]).shape == (2,)
    with pytest.raises(ValueError, match=r"^code values must be < centroids_per_subspace$"):
        cb.distance_adc(cb.compute_adc_table(vectors[7]), np.array([0, 1], np.uint8))
