"""Module frame: attributes, registration order, docstrings, signatures, free
functions, enumerations, IndexOptions and make_index."""
import enum
import os
import subprocess
import sys

import numpy as np
import pytest

import vorn
from support import DIM

FLOAT_MATRIX = "ndarray[dtype=float32, shape=(*, *), order='C', device='cpu']"
FLOAT_VECTOR = "ndarray[dtype=float32, shape=(*), order='C', device='cpu']"
CODE_VECTOR = "ndarray[dtype=uint8, shape=(*), order='C', device='cpu']"
RESULT_PAIR = "tuple[numpy.ndarray[dtype=int64], numpy.ndarray[dtype=float32]]"
PATH = "str | os.PathLike"
METRIC = "vorn.Metric | str"


def test_module_attributes():
    assert vorn.__version__ == "0.1.0a6"
    doc = vorn.__doc__
    assert "\n" not in doc
    assert doc.startswith("vorn: ")
    assert doc.endswith("(flat search, IVF, PQ, re-ranking)")


def test_public_names_in_registration_order():
    public = [name for name in vars(vorn) if not name.startswith("_")]
    assert public == [
        "kernel_isa", "l2_distance", "cosine_distance", "set_num_threads", "num_threads",
        "Metric", "Index", "FlatIndex", "PQDistance", "IVFIndex", "HNSWIndex", "RefineIndex", "FilteredView",
        "IndexType", "IndexOptions", "PQCodebook", "progress", "make_index", "load", "deserialize", "recall",
    ]


def test_class_tree():
    for cls in (vorn.FlatIndex, vorn.IVFIndex, vorn.HNSWIndex, vorn.RefineIndex):
        assert cls.__bases__ == (vorn.Index,)
    assert not issubclass(vorn.PQCodebook, vorn.Index)
    assert not issubclass(vorn.IndexOptions, vorn.Index)
    methods = ["save", "add", "remove", "query", "batch_query", "size", "dim", "get", "compact", "custom_ids",
               "metric", "serialize", "contains", "memory_mapped", "filtered"]
    assert [name for name in vars(vorn.Index) if not name.startswith("_")] == methods
    for name in methods:
        assert getattr(vorn.FlatIndex, name) is getattr(vorn.Index, name)
        assert getattr(vorn.HNSWIndex, name) is getattr(vorn.Index, name)
    assert [name for name in vars(vorn.HNSWIndex) if not name.startswith("_")] == \
        ["ef_search", "tune", "M", "ef_construction", "seed"]


def test_index_is_not_constructible():
    with pytest.raises(TypeError):
        vorn.Index()


def doc_text(obj):
    """The docstring part of a nanobind function's __doc__ (after the signature)."""
    return obj.__doc__.split("\n\n", 1)[1]


DOCSTRINGS = [
    (vorn.l2_distance, "Squared L2 distance between rows of two (M, D) float32 arrays."),
    (vorn.cosine_distance, "Cosine distance between rows of two (M, D) float32 arrays."),
    (vorn.set_num_threads,
     "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). Does not limit "
     "BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS)."),
    (vorn.num_threads, "Thread count parallel work will use (resolves the 0 default to the core count)."),
    (vorn.make_index, "Construct a FlatIndex or IVFIndex from an IndexType and IndexOptions"),
    (vorn.load,
     "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex. With mmap=True the "
     "file is mapped read-only and its vectors, codes, links and ids are used in place (loading reads only "
     "metadata, and processes mapping one file share its pages); the index answers queries, get, serialize and "
     "save as usual but refuses add, remove, compact, train and enable_pq with RuntimeError"),
    (vorn.Index.save, "Save the index to a file; load it back with vorn.load(path)"),
    (vorn.Index.add,
     "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was created with "
     "custom_ids=True; otherwise ids continue from the number of vectors ever added"),
    (vorn.Index.remove, "Delete the vectors with these ids; unknown ids are skipped. Returns how many were deleted"),
    (vorn.Index.query, "Query k-NN for a (dim,) vector; returns 1D (indices, distances)"),
    (vorn.Index.batch_query,
     "Query k-NN for each row; returns (indices, distances) arrays of shape (num_queries, k), padded with -1 / inf"),
    (vorn.Index.size, "Get number of indexed vectors"),
    (vorn.Index.dim, "Get vector dimension"),
    (vorn.FlatIndex.__init__,
     "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own ids"),
    (vorn.IVFIndex.__init__,
     "Construct IVFIndex with vector dimension, number of coarse clusters, and search breadth"),
    (vorn.HNSWIndex.__init__,
     "Construct HNSWIndex (a navigable small-world graph; no training) with vector dimension, M links per node "
     "(2M on the bottom level; 2 to 1024) and ef_construction candidates kept while inserting. seed fixes the "
     "levels drawn for the nodes"),
    (vorn.IVFIndex.train, "Run k-means over sample vectors to compute coarse centroids"),
    (vorn.IVFIndex.enable_pq, "Enable PQ compression of residuals. Call before train()/add()."),
    (vorn.IVFIndex.enable_sq,
     "Store vectors scalar-quantized: 'sq8' (one byte per dimension over per-dimension ranges learnt by train()) "
     "or 'fp16' (IEEE half floats). Call before train()/add(); excludes enable_pq."),
    (vorn.RefineIndex.__init__,
     "Re-rank an empty, trained approximate index with exact distances. Add vectors through this wrapper."),
    (vorn.PQCodebook.__init__, "Construct a PQ codebook; dim must be divisible by num_subspaces"),
    (vorn.PQCodebook.train, "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table"),
    (vorn.PQCodebook.encode, "Encode a (dim,) vector into num_subspaces uint8 codes"),
    (vorn.PQCodebook.compute_adc_table, "Distances from each query slice to every centroid; reuse across many codes"),
    (vorn.PQCodebook.distance_adc, "Approximate squared L2 between the table's query and a code"),
    (vorn.PQCodebook.distance_sdc, "Approximate squared L2 between two codes via the precomputed SDC table"),
]


@pytest.mark.parametrize("obj, text", DOCSTRINGS, ids=lambda v: getattr(v, "__qualname__", None) or "")
def test_docstrings(obj, text):
    assert doc_text(obj) == text


PROPERTY_DOCS = [
    (vorn.IVFIndex.nprobe, "Number of clusters scanned per query; can be changed after training"),
    (vorn.IVFIndex.pq_distance,
     "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC"),
    (vorn.IVFIndex.precomputed_tables,
     "Whether ADC queries use per-list tables precomputed at train time (on by default). True only once they "
     "exist: PQ enabled, trained, and within the 256 MB cap"),
    (vorn.HNSWIndex.ef_search,
     "Candidates kept while searching the bottom level (at least k is used); larger is slower and more accurate. "
     "Default 64; can be changed at any time"),
    (vorn.HNSWIndex.M,
     "Links per node on each level above the bottom one (2M on the bottom level), fixed at construction"),
    (vorn.HNSWIndex.ef_construction, "Candidates kept while inserting a vector, fixed at construction"),
    (vorn.HNSWIndex.seed, "Seed of the levels drawn for the nodes, fixed at construction"),
    (vorn.RefineIndex.k_factor, "Candidates fetched from base per result (k * k_factor)"),
    (vorn.RefineIndex.base, "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex"),
    (vorn.Index.metric,
     "The distance the index ranks by, fixed at construction: Metric.L2 (squared L2), Metric.IP (minus the inner "
     "product) or Metric.COSINE (1 - cosine similarity)"),
    (vorn.Index.memory_mapped,
     "True for an index loaded with vorn.load(path, mmap=True): its data is used in place from the read-only file "
     "mapping, and calls that would change it raise RuntimeError"),
]


@pytest.mark.parametrize("prop, text", PROPERTY_DOCS)
def test_property_docstrings(prop, text):
    assert isinstance(prop, property)
    assert prop.__doc__ == text
    assert (prop.fset is None) == (prop in (vorn.RefineIndex.base, vorn.Index.metric, vorn.HNSWIndex.M,
                                            vorn.HNSWIndex.ef_construction, vorn.HNSWIndex.seed,
                                            vorn.Index.memory_mapped))


def test_undocumented_objects():
    for obj in (vorn.Index, vorn.FlatIndex, vorn.IVFIndex, vorn.HNSWIndex, vorn.RefineIndex, vorn.IndexOptions,
                vorn.PQCodebook, vorn.PQDistance, vorn.IndexType, vorn.PQDistance.ADC, vorn.IndexType.IVF,
                vorn.Metric, vorn.Metric.COSINE):
        assert obj.__doc__ is None, obj


SIGNATURES = [
    (vorn.l2_distance, f"l2_distance(a: {FLOAT_MATRIX}, b: {FLOAT_MATRIX}) -> numpy.ndarray[dtype=float32]"),
    (vorn.set_num_threads, "set_num_threads(n: int) -> None"),
    (vorn.num_threads, "num_threads() -> int"),
    (vorn.make_index,
     "make_index(type: vorn.IndexType, dim: int, opts: vorn.IndexOptions = IndexOptions()) -> vorn.Index"),
    (vorn.load, f"load(path: {PATH}, *, mmap: bool = False) -> vorn.Index"),
    (vorn.Index.save, f"save(self, path: {PATH}) -> None"),
    (vorn.Index.add,
     f"add(self, data: {FLOAT_MATRIX}, ids: collections.abc.Iterable[int] | None = None) -> None"),
    (vorn.Index.remove, "remove(self, ids: collections.abc.Iterable[int]) -> int"),
    (vorn.Index.query, f"query(self, query: {FLOAT_VECTOR}, k: int) -> {RESULT_PAIR}"),
    (vorn.Index.batch_query, f"batch_query(self, query: {FLOAT_MATRIX}, k: int) -> {RESULT_PAIR}"),
    (vorn.Index.size, "size(self) -> int"),
    (vorn.FlatIndex.__init__,
     f"__init__(self, dim: int, *, custom_ids: bool = False, metric: {METRIC} = Metric.L2) -> None"),
    (vorn.IVFIndex.__init__,
     "__init__(self, dim: int, nlist: int, nprobe: int = 10, *, custom_ids: bool = False, "
     f"metric: {METRIC} = Metric.L2) -> None"),
    (vorn.HNSWIndex.__init__,
     "__init__(self, dim: int, M: int = 16, ef_construction: int = 200, *, "
     f"metric: {METRIC} = Metric.L2, custom_ids: bool = False, seed: int = 0) -> None"),
    (vorn.HNSWIndex.ef_search.fget, "(self) -> int"),
    (vorn.HNSWIndex.ef_search.fset, "(self, arg: int, /) -> None"),
    (vorn.IVFIndex.train,
     f"train(self, data: {FLOAT_MATRIX}, max_iters: int = 25, seed: int | None = None) -> None"),
    (vorn.IVFIndex.enable_pq, "enable_pq(self, num_subspaces: int, centroids_per_subspace: int = 256) -> None"),
    (vorn.IVFIndex.enable_sq, "enable_sq(self, kind: str) -> None"),
    (vorn.IVFIndex.sq_kind.fget, "(self) -> str | None"),
    (vorn.IndexOptions.sq.fget, "(self) -> str | None"),
    (vorn.IndexOptions.sq.fset, "(self, arg: str | None, /) -> None"),
    (vorn.RefineIndex.__init__,
     "__init__(self, base: vorn.Index, k_factor: int = 10, *, custom_ids: bool = False) -> None"),
    (vorn.IndexOptions.__init__, "__init__(self) -> None"),
    (vorn.PQCodebook.__init__,
     "__init__(self, dim: int, num_subspaces: int, centroids_per_subspace: int = 256) -> None"),
    (vorn.PQCodebook.encode, f"encode(self, vec: {FLOAT_VECTOR}) -> numpy.ndarray[dtype=uint8]"),
    (vorn.PQCodebook.distance_adc, f"distance_adc(self, table: {FLOAT_VECTOR}, code: {CODE_VECTOR}) -> float"),
    (vorn.PQCodebook.distance_sdc,
     f"distance_sdc(self, query_code: {CODE_VECTOR}, code: {CODE_VECTOR}) -> float"),
    (vorn.PQCodebook.num_subspaces, "num_subspaces(self) -> int"),
    (vorn.IVFIndex.pq_distance.fget, "(self) -> vorn.PQDistance"),
    (vorn.IVFIndex.pq_distance.fset, "(self, arg: vorn.PQDistance, /) -> None"),
    (vorn.IVFIndex.precomputed_tables.fset, "(self, arg: bool, /) -> None"),
    (vorn.RefineIndex.base.fget, "(self) -> vorn.Index"),
    (vorn.IndexOptions.capacity.fget, "(self) -> int"),
    (vorn.IndexOptions.custom_ids.fset, "(self, arg: bool, /) -> None"),
    (vorn.IndexOptions.metric.fget, "(self) -> vorn.Metric"),
    (vorn.IndexOptions.metric.fset, f"(self, arg: {METRIC}, /) -> None"),
    (vorn.Index.metric.fget, "(self) -> vorn.Metric"),
]


@pytest.mark.parametrize("obj, signature", SIGNATURES, ids=lambda v: "" if isinstance(v, str) else None)
def test_signatures(obj, signature):
    assert obj.__doc__.split("\n", 1)[0] == signature


# ---- free functions ---------------------------------------------------------

@pytest.mark.parametrize("fn, reference", [
    (vorn.l2_distance, lambda a, b: ((a - b) ** 2).sum(axis=1)),
    (vorn.cosine_distance, lambda a, b: 1 - (a * b).sum(axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)),
])
def test_row_distances(fn, reference, rng):
    a = rng.standard_normal((5, 13)).astype(np.float32)
    b = rng.standard_normal((5, 13)).astype(np.float32)
    out = fn(a, b)
    assert out.dtype == np.float32 and out.shape == (5,)
    np.testing.assert_allclose(out, reference(a.astype(np.float64), b.astype(np.float64)), rtol=1e-5)
    # float64 and Fortran-ordered inputs are converted and give the same values.
    np.testing.assert_array_equal(fn(a.astype(np.float64), np.asfortranarray(b)), out)

    empty = fn(np.zeros((0, 4), np.float32), np.zeros((0, 4), np.float32))
    assert empty.dtype == np.float32 and empty.shape == (0,)

    for shape_a, shape_b in [((3, 4), (3, 5)), ((2, 4), (3, 4))]:
        with pytest.raises(ValueError, match=r"^a and b must have the same shape$"):
            fn(np.zeros(shape_a, np.float32), np.zeros(shape_b, np.float32))
    with pytest.raises(TypeError):
        fn([[1.0, 2.0]], [[1.0, 2.0]])
    with pytest.raises(TypeError):
        fn(np.zeros(4, np.float32), np.zeros(4, np.float32))


def test_cosine_of_zero_row_is_one():
    a = np.array([[0, 0, 0], [1, 0, 0]], np.float32)
    b = np.array([[1, 2, 3], [0, 0, 0]], np.float32)
    np.testing.assert_array_equal(vorn.cosine_distance(a, b), [1.0, 1.0])


def test_thread_count():
    vorn.set_num_threads(3)
    assert vorn.num_threads() == 3
    vorn.set_num_threads(0)
    assert vorn.num_threads() == os.cpu_count()
    for bad in (-1, 1.5, None):
        with pytest.raises(TypeError):
            vorn.set_num_threads(bad)


# ---- enumerations and options -----------------------------------------------

@pytest.mark.parametrize("enum_type, members", [
    (vorn.PQDistance, {"ADC": 0, "SDC": 1}),
    (vorn.IndexType, {"Flat": 0, "IVF": 1}),
    (vorn.Metric, {"L2": 0, "IP": 1, "COSINE": 2}),
])
def test_enumerations(enum_type, members):
    assert issubclass(enum_type, enum.Enum) and not issubclass(enum_type, int)
    assert {m.name: m.value for m in enum_type} == members
    for name, value in members.items():
        assert enum_type[name] != value
        assert enum_type(value) is enum_type[name]


def test_index_options_defaults_and_fields():
    opts = vorn.IndexOptions()
    assert (opts.capacity, opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids, opts.custom_ids) == \
        (1024, 100, 10, 0, 256, False)
    # Plain record: any values are stored, checks belong to make_index.
    opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids = 7, 0, 3, 1000
    opts.capacity = 2**64 - 1
    opts.custom_ids = True
    assert (opts.capacity, opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids, opts.custom_ids) == \
        (2**64 - 1, 7, 0, 3, 1000, True)
    for field, bad in [("custom_ids", 1), ("custom_ids", None), ("nlist", -1), ("nlist", 2.0), ("capacity", 2**64)]:
        with pytest.raises(TypeError):
            setattr(opts, field, bad)
    with pytest.raises(TypeError):
        vorn.IndexOptions(nlist=5)


def test_make_index_returns_most_derived_class(training):
    flat = vorn.make_index(vorn.IndexType.Flat, DIM)
    assert type(flat) is vorn.FlatIndex
    assert (flat.size(), flat.dim()) == (0, DIM)
    flat.add(training[:3])
    np.testing.assert_array_equal(flat.query(training[2], 1)[0], [2])

    ivf = vorn.make_index(vorn.IndexType.IVF, DIM)
    assert type(ivf) is vorn.IVFIndex
    assert ivf.nprobe == 10 and ivf.pq_distance is vorn.PQDistance.ADC
    ivf.nprobe = 100  # nlist is 100
    with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
        ivf.nprobe = 101
    ivf.train(training, max_iters=2, seed=1)
    assert ivf.precomputed_tables is False  # no PQ

    opts = vorn.IndexOptions()
    opts.pq_subspaces, opts.pq_centroids, opts.nprobe = 4, 16, 3
    pq = vorn.make_index(vorn.IndexType.IVF, DIM, opts)
    assert pq.nprobe == 3
    pq.train(training, max_iters=2, seed=1)
    assert pq.precomputed_tables is True


def test_make_index_options_and_errors():
    opts = vorn.IndexOptions()
    opts.custom_ids = True
    custom = vorn.make_index(vorn.IndexType.Flat, 2, opts=opts)
    with pytest.raises(ValueError, match=r"^ids are required: this index was created with custom ids$"):
        custom.add(np.zeros((1, 2), np.float32))
    custom.add(np.zeros((1, 2), np.float32), ids=[42])
    np.testing.assert_array_equal(custom.query(np.zeros(2, np.float32), 1)[0], [42])

    with pytest.raises(ValueError, match=r"^dim must be >= 1$"):
        vorn.make_index(vorn.IndexType.Flat, 0)
    opts = vorn.IndexOptions()
    opts.nlist = 99
    with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
        vorn.make_index(vorn.IndexType.IVF, DIM, opts)
    for args in [(vorn.IndexType.Flat, 8, None), (0, 8), (vorn.IndexType.Flat, -1), (vorn.IndexType.Flat, 8, 5)]:
        with pytest.raises(TypeError):
            vorn.make_index(*args)


def test_default_options_are_shared_but_unchanged(training):
    # The default opts object is built once; indexes made from it do not alter it.
    a = vorn.make_index(vorn.IndexType.IVF, DIM)
    a.nprobe = 50
    b = vorn.make_index(vorn.IndexType.IVF, DIM)
    assert b.nprobe == 10


def read_only_variants(array, tmp_path):
    """Read-only arrays equal to `array` as users get them: a memory map, a
    view of bytes, a broadcast view (stride 0, so converted) and a read-only
    float64 copy (converted to float32)."""
    path = tmp_path / "rows.npy"
    np.save(path, array)
    flat = np.frombuffer(array.tobytes(), dtype=array.dtype).reshape(array.shape)
    as_f64 = array.astype(np.float64)
    as_f64.flags.writeable = False
    variants = {"mmap": np.load(path, mmap_mode="r"), "frombuffer": flat, "float64": as_f64}
    if array.ndim == 2:
        variants["broadcast_to"] = np.broadcast_to(array[0], array.shape)
    for arr in variants.values():
        assert not arr.flags.writeable
    return variants


def test_read_only_arrays_are_read_like_any_other(rng, tmp_path):
    rows = rng.standard_normal((300, DIM)).astype(np.float32)
    codebook = vorn.PQCodebook(DIM, 2, 16)
    codebook.train(rows, max_iters=3, seed=1)
    codes = np.frombuffer(codebook.encode(rows[0]).tobytes() + codebook.encode(rows[1]).tobytes(), np.uint8)

    def flat_answers(data):
        index = vorn.FlatIndex(DIM)
        index.add(data)
        return index.batch_query(data[:5], 3), index.query(data[7], 3)

    def ivf_centroids(data):
        index = vorn.IVFIndex(DIM, 100, 100)
        index.train(data, max_iters=2, seed=3)
        index.add(rows[:50])
        return index.batch_query(rows[:4], 2)

    def pq_calls(data):
        trained = vorn.PQCodebook(DIM, 2, 16)
        trained.train(data, max_iters=3, seed=1)
        table = codebook.compute_adc_table(data[2])
        return (trained.encode(rows[3]), codebook.encode(data[4]), table,
                codebook.distance_adc(np.broadcast_to(table, table.shape), codes[:2]),
                codebook.distance_sdc(codes[:2], codes[2:]))

    calls = {
        "add, query, batch_query": flat_answers,
        "IVFIndex.train": ivf_centroids,
        "PQCodebook": pq_calls,
        "l2_distance": lambda data: vorn.l2_distance(data, data[::-1].copy()),
        "cosine_distance": lambda data: vorn.cosine_distance(data[::-1].copy(), data),
    }
    variants = read_only_variants(rows, tmp_path)
    for name, call in calls.items():
        expected = call(rows)
        for kind, data in variants.items():
            if kind == "broadcast_to":
                expected_here = call(np.broadcast_to(rows[0], rows.shape).copy())
            else:
                expected_here = expected
            got = call(data)
            np.testing.assert_equal(got, expected_here, err_msg=f"{name} with {kind}")
            np.testing.assert_equal(np.asarray(data, np.float32), rows if kind != "broadcast_to" else data)


def test_searches_use_the_openblas_the_package_carries(rng):
    # 256 dimensions and a batch take the BLAS-prefiltered flat path.
    data = rng.standard_normal((500, 256)).astype(np.float32)
    index = vorn.FlatIndex(256)
    index.add(data)
    ids, _ = index.batch_query(data[:16], 1)
    assert ids[:, 0].tolist() == list(range(16))
    mapped = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and "blas" in os.path.basename(fields[5]).lower():
                mapped.add(os.path.realpath(fields[5].strip()))
    carried = os.path.realpath(os.path.join(os.path.dirname(vorn.__file__), "vorn.libs", "libscipy_openblas.so"))
    assert carried in mapped
    system = [p for p in mapped if p.startswith(("/usr/lib", "/lib"))]
    assert system == []
