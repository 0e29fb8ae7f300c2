"""Run by `scripts/dev.sh test` inside a fresh virtualenv that holds only the
repaired vorn wheel and NumPy: imports vorn, runs searches that go through
OpenBLAS, then checks from /proc/self/maps that every OpenBLAS mapped into the
process was loaded from an installed wheel (vorn's own copy among them) and
none from the system's library folders."""

import pathlib
import sys
import sysconfig

import numpy as np
import vorn

rng = np.random.default_rng(0)
# 256 dimensions and a batch of queries take the BLAS-prefiltered flat path;
# IVF training runs its k-means products through BLAS too.
data = rng.standard_normal((2000, 256), dtype=np.float32)
queries = data[:32] + 0.01 * rng.standard_normal((32, 256), dtype=np.float32)

flat = vorn.FlatIndex(256)
flat.add(data)
ids, _ = flat.batch_query(queries, 5)
assert (ids[:, 0] == np.arange(32)).all(), ids[:, 0]

ivf = vorn.IVFIndex(256, 100, nprobe=100)
ivf.train(data, seed=1)
ivf.add(data)
ids, _ = ivf.batch_query(queries, 5)
assert (ids[:, 0] == np.arange(32)).all(), ids[:, 0]

site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
mapped = set()
for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
    fields = line.split(maxsplit=5)
    if len(fields) == 6 and "blas" in pathlib.Path(fields[5]).name.lower():
        mapped.add(pathlib.Path(fields[5]).resolve())

vorn_blas = site / "vorn.libs"
print("BLAS libraries mapped:")
for path in sorted(mapped):
    print("  ", path)
system_dirs = [pathlib.Path(d) for d in ("/usr/lib", "/usr/lib64", "/lib", "/lib64")]
system = [p for p in mapped if not p.is_relative_to(site) or any(p.is_relative_to(d) for d in system_dirs)]
if system:
    sys.exit(f"error: BLAS loaded from outside the installed wheels: {system}")
if not any(p.parent == vorn_blas for p in mapped):
    sys.exit(f"error: vorn's OpenBLAS from {vorn_blas} is not mapped")
print(f"ok: vorn {vorn.__version__} searched with the OpenBLAS it carries ({vorn_blas})")
