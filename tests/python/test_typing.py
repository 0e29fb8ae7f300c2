"""The shipped stubs (vorn.pyi + py.typed) describe the API to type checkers."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

GOOD = """
import numpy as np
import vorn

data = np.zeros((10, 8), dtype=np.float32)
index: vorn.Index = vorn.FlatIndex(8, custom_ids=True)
index.add(data, ids=range(10))
ids, dists = index.batch_query(data, 3)
n: int = index.remove([1, 2])
rows = index.get([0, 3]) + 1.0
index.compact()
ivf = vorn.IVFIndex(8, 100, nprobe=4)
ivf.enable_pq(4)
ivf.nprobe = 8
ivf.pq_distance = vorn.PQDistance.SDC
sq_ivf = vorn.IVFIndex(8, 100)
sq_ivf.enable_sq("sq8")
sq_kind: str | None = sq_ivf.sq_kind
opts_sq = vorn.IndexOptions()
opts_sq.sq = "fp16"
refine = vorn.RefineIndex(ivf, k_factor=5)
base: vorn.Index = refine.base
opts = vorn.IndexOptions()
opts.pq_subspaces = 4
made: vorn.Index = vorn.make_index(vorn.IndexType.IVF, 8, opts)
loaded: vorn.Index = vorn.load("x.vorn")
raw: bytes = index.serialize()
again: vorn.Index = vorn.deserialize(bytearray(raw))
present = index.contains([1, 2])
view: vorn.FilteredView = index.filtered(allow=[1, 2])
vids, vdists = view.batch_query(data, 3)
rows_view = index.filtered(deny=[np.arange(2), np.arange(3)])
lists_view = index.filtered(allow=[[1, 2], [3]])
same: vorn.Index = view.index
cb = vorn.PQCodebook(8, 4)
code = cb.encode(data[0])
d: float = cb.distance_sdc(code, code)
with vorn.progress() as shown:
    index.add(data, ids=range(10, 20))
by_ip = vorn.FlatIndex(8, metric=vorn.Metric.IP)
by_cosine = vorn.IVFIndex(8, 100, metric="cosine")
opts.metric = "ip"
metric: vorn.Metric = refine.metric
graph = vorn.HNSWIndex(8, 32, ef_construction=100, metric="ip", seed=3)
graph.ef_search = 128
links: int = graph.M + graph.ef_construction + graph.seed
over_graph: vorn.Index = vorn.RefineIndex(vorn.HNSWIndex(8), k_factor=4)
share: float = vorn.recall(vids, vids)
probes: int = ivf.tune(data, 3, 0.9, ground_truth=vids)
ef: int = graph.tune(data, 3, 0.9)
count: int = len(index)
member: bool = 3 in index
text: str = repr(index)
"""

BAD = {
    "FlatIndex(8, True)": "vorn.FlatIndex(8, True)",
    "string dim": 'vorn.FlatIndex("8")',
    "size is a method": "x: int = vorn.FlatIndex(8).size",
    "unknown attribute": "vorn.IVFIndex(8, 100).nprob = 3",
    "filter of strings": 'vorn.FlatIndex(8).filtered(allow=["1", "2"])',
    "metric as an int": "vorn.FlatIndex(8, metric=1)",
    "metric positional": 'vorn.FlatIndex(8, False, "ip")',
    "metric is read-only": "vorn.FlatIndex(8).metric = vorn.Metric.IP",
    "options metric of another enum": "vorn.IndexOptions().metric = vorn.PQDistance.ADC",
    "HNSW metric positional": 'vorn.HNSWIndex(8, 16, 200, "ip")',
    "HNSW M is read-only": "vorn.HNSWIndex(8).M = 32",
    "HNSW ef_search of a float": "vorn.HNSWIndex(8).ef_search = 1.5",
    "tune target as a string": 'vorn.HNSWIndex(8).tune(None, 3, "0.9")',
    "sq_kind is read-only": 'vorn.IVFIndex(8, 100).sq_kind = "sq8"',
    "enable_sq of an int": "vorn.IVFIndex(8, 100).enable_sq(8)",
}


def run_mypy(tmp_path: Path, source: str) -> subprocess.CompletedProcess:
    src = tmp_path / "usage.py"
    src.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / ".mypy"),
         "--python-version", "3.12", str(src)],
        capture_output=True, text=True, cwd=tmp_path)


@pytest.fixture(scope="module")
def mypy_available():
    pytest.importorskip("mypy", reason="mypy is installed by the test set-up (scripts/requirements-dev.txt)")


def test_typed_usage_passes(tmp_path, mypy_available):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", sorted(BAD))
def test_misuse_is_reported(tmp_path, mypy_available, name):
    result = run_mypy(tmp_path, "import vorn\n" + BAD[name] + "\n")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "error:" in result.stdout
    assert "import-not-found" not in result.stdout, result.stdout


def test_stub_and_marker_are_installed():
    import vorn
    site = Path(vorn.__file__).parent
    assert (site / "vorn.pyi").is_file()
    assert (site / "py.typed").is_file()
    assert (site / "vorn-stubs" / "__init__.pyi").is_file()
    assert "class RefineIndex(Index)" in (site / "vorn.pyi").read_text()
    assert "class HNSWIndex(Index)" in (site / "vorn.pyi").read_text()
