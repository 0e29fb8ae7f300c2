"""Damaged index files, loaded by path: every sample file of every kind is cut
at every byte offset and has every byte flipped (XOR 0xFF; a dense sample for
files above 4 KiB). A damaged file must either load into an index that still
answers queries and saves, or be refused with RuntimeError carrying one of
the loader's own messages. Streams are covered by the engine's tests."""
import numpy as np
import pytest

import vorn

OWN_MESSAGES = {
    "truncated file",
    "not a vorn index file",
    "unsupported format version",
    "unknown index kind",
}


def is_own_load_error(message):
    return message in OWN_MESSAGES or message.startswith("corrupt file: ")


def rows(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def trained_ivf(dim, pq, seed, nprobe=8):
    """100 lists (the minimum) over a small dimension keeps files near 3 KiB."""
    index = vorn.IVFIndex(dim, 100, nprobe)
    if pq:
        index.enable_pq(2, 4)
    index.train(rows(120, dim, seed), max_iters=4, seed=seed)
    return index


def make_flat():
    index = vorn.FlatIndex(3, custom_ids=True)
    index.add(rows(6, 3, 1), ids=[5, 9, 2, 70, 8, 11])
    index.remove([9, 70])
    index.add(rows(1, 3, 2), ids=[9])  # the removed id again, in a new slot
    return index


def make_ivf_flat():
    index = trained_ivf(2, pq=False, seed=3)
    index.add(rows(12, 2, 4))
    index.remove([0, 5])
    return index


def make_ivf_pq():
    index = vorn.IVFIndex(4, 100, 6, custom_ids=True)
    index.enable_pq(2, 4)
    index.train(rows(120, 4, 5), max_iters=4, seed=5)
    index.add(rows(10, 4, 6), ids=list(range(100, 110)))
    index.remove([101, 107])
    index.pq_distance = vorn.PQDistance.SDC
    return index


def make_refine_flat():
    base = vorn.FlatIndex(3)
    refine = vorn.RefineIndex(base, 3, custom_ids=True)
    refine.add(rows(7, 3, 7), ids=[40, 41, 42, 7, 8, 9, 1000])
    refine.remove([42, 8])
    return refine  # keeps its base alive


def make_refine_ivf_pq():
    base = trained_ivf(4, pq=True, seed=8)
    refine = vorn.RefineIndex(base, 4)
    refine.add(rows(10, 4, 9))
    refine.remove([2, 3, 9])
    return refine


def make_flat_ip():
    index = vorn.FlatIndex(3, custom_ids=True, metric=vorn.Metric.IP)
    index.add(rows(6, 3, 10), ids=[5, 9, 2, 70, 8, 11])
    index.remove([9])
    return index


def make_refine_flat_cosine():
    """Format version 4: a metric byte after the file's header and after its
    nested base header."""
    refine = vorn.RefineIndex(vorn.FlatIndex(3, metric="cosine"), 3)
    refine.add(rows(7, 3, 11))
    refine.remove([1, 6])
    return refine


def make_hnsw_cosine():
    """The graph file: levels, rows, bottom and upper link blocks, custom
    ids, a removed node (still linked) and a metric byte."""
    index = vorn.HNSWIndex(3, M=2, ef_construction=4, metric="cosine", custom_ids=True, seed=12)
    index.add(rows(14, 3, 12), ids=list(range(300, 314)))
    index.remove([303, 310])
    index.ef_search = 2
    return index


SAMPLES = {
    "flat": make_flat,
    "ivf_flat": make_ivf_flat,
    "ivf_pq": make_ivf_pq,
    "refine_flat": make_refine_flat,
    "refine_ivf_pq": make_refine_ivf_pq,
    "flat_ip": make_flat_ip,
    "refine_flat_cosine": make_refine_flat_cosine,
    "hnsw_cosine": make_hnsw_cosine,
}


@pytest.fixture(scope="module")
def sample_bytes(tmp_path_factory):
    out = {}
    path = tmp_path_factory.mktemp("samples") / "sample.vorn"
    for name, make in SAMPLES.items():
        make().save(path)
        out[name] = path.read_bytes()
    return out


def offsets(size):
    """Every offset up to 4 KiB; above that the first and last 512 bytes
    (headers, counts, the id-map record) and every 3rd offset between."""
    if size <= 4096:
        return range(size)
    return [i for i in range(size) if i < 512 or i >= size - 512 or i % 3 == 0]


def check_loaded(index, path):
    """A loaded index, whatever it came from, answers and saves."""
    dim = index.dim()
    assert 0 <= index.size()
    queries = np.linspace(-3, 3, 4 * dim, dtype=np.float32).reshape(4, dim)
    try:
        ids, dist = index.query(queries[0], 3)
    except RuntimeError as e:
        # An untrained IVF index refuses queries; nothing else may.
        assert str(e) == "train() has not be run yet"
        return
    assert ids.shape == dist.shape and len(ids) <= min(3, index.size())
    ids, dist = index.batch_query(queries, 5)
    # (Flipped custom ids may be negative: loading does not re-check their sign.)
    assert ids.shape == (4, 5) and dist.shape == (4, 5)
    if isinstance(index, vorn.RefineIndex):
        index.base.batch_query(queries, 2)
    resaved = path.with_name("resaved.vorn")
    index.save(resaved)
    again = vorn.load(resaved)
    assert again.size() == index.size() and again.dim() == dim


def load_outcome(data, path):
    """'loaded', or the message of the RuntimeError that refused the file."""
    path.write_bytes(data)
    try:
        index = vorn.load(path)
    except RuntimeError as e:
        assert type(e) is RuntimeError, f"{type(e).__name__}: {e}"
        assert is_own_load_error(str(e)), str(e)
        return str(e)
    check_loaded(index, path)
    return "loaded"


@pytest.mark.parametrize("name", SAMPLES)
def test_intact_sample_loads(name, sample_bytes, tmp_path):
    assert load_outcome(sample_bytes[name], tmp_path / "f.vorn") == "loaded"


@pytest.mark.parametrize("name", SAMPLES)
def test_every_truncation_is_truncated_file(name, sample_bytes, tmp_path):
    # The loader decides nothing from bytes it has not read, so a proper
    # prefix of a valid file can only run out of bytes.
    data = sample_bytes[name]
    path = tmp_path / "cut.vorn"
    bad = {cut: msg for cut in offsets(len(data))
           if (msg := load_outcome(data[:cut], path)) != "truncated file"}
    assert bad == {}


@pytest.mark.parametrize("name", SAMPLES)
def test_every_flipped_byte_loads_or_is_refused(name, sample_bytes, tmp_path):
    data = bytearray(sample_bytes[name])
    path = tmp_path / "flipped.vorn"
    seen = {}
    for at in offsets(len(data)):
        data[at] ^= 0xFF
        try:
            outcome = load_outcome(bytes(data), path)
        except AssertionError as e:
            raise AssertionError(f"byte {at} flipped: {e}") from e
        finally:
            data[at] ^= 0xFF
        seen[outcome] = seen.get(outcome, 0) + 1
    # Payload bytes load, header bytes cannot: both kinds of outcome occur.
    assert seen.get("loaded", 0) > 0
    assert seen.get("not a vorn index file", 0) >= 4  # 8 with a nested base header
    assert seen.get("unknown index kind", 0) >= 1


@pytest.mark.parametrize("name, header, byte, message", [
    ("flat_ip", 0, 3, "corrupt file: unknown metric"),
    ("flat_ip", 0, 255, "corrupt file: unknown metric"),
    ("refine_flat_cosine", 0, 3, "corrupt file: unknown metric"),
    ("refine_flat_cosine", 1, 255, "corrupt file: unknown metric"),
    ("refine_flat_cosine", 1, 1, "corrupt file: RefineIndex base has a different metric"),
    ("hnsw_cosine", 0, 3, "corrupt file: unknown metric"),
])
def test_metric_byte(name, header, byte, message, sample_bytes, tmp_path):
    """The metric byte follows each header (magic, u32 version, kind byte) of
    a version 4 file; header 1 is a RefineIndex's nested base header."""
    data = bytearray(sample_bytes[name])
    assert data[4] == 4
    at = [i for i in range(len(data)) if data.startswith(b"VORN", i)][header] + 9
    data[at] = byte
    assert load_outcome(bytes(data), tmp_path / "f.vorn") == message
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        vorn.deserialize(bytes(data))
