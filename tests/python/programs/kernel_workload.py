"""Every index kind and kernel family on a small fixed data set: prints the
kernels in use, then one digest of all answers (ids and distance bits) and
the check that every batch answer equals its single queries bit for bit.

Run as a child process by test_portable.py: natively with CPU features
masked, and under an emulated CPU that has no AVX2 at all, where any AVX2
instruction kills the process."""
import hashlib
import os
import sys
import tempfile

import numpy as np

import vorn

rng = np.random.default_rng(7)
dim = 24
data = rng.standard_normal((2000, dim)).astype(np.float32)
queries = rng.standard_normal((9, dim)).astype(np.float32)
digest = hashlib.sha256()
mismatches = []


def check(name, index, k=7):
    ids, dists = index.batch_query(queries, k)
    for i, q in enumerate(queries):
        one_ids, one_dists = index.query(q, k)
        if ids[i].tolist() != one_ids.tolist() or dists[i].tobytes() != one_dists.tobytes():
            mismatches.append(f"{name} query {i}")
    digest.update(name.encode())
    digest.update(ids.tobytes())
    digest.update(dists.tobytes())


for metric in ("l2", "ip", "cosine"):
    flat = vorn.FlatIndex(dim, metric=metric)
    flat.add(data)
    check(f"flat {metric}", flat)
    ivf = vorn.IVFIndex(dim, 100, metric=metric, nprobe=6)
    ivf.train(data)
    ivf.add(data)
    check(f"ivf {metric}", ivf)
    for kind in ("sq8", "fp16"):
        sq = vorn.IVFIndex(dim, 100, metric=metric, nprobe=6)
        sq.enable_sq(kind)
        sq.train(data)
        sq.add(data)
        check(f"ivf {kind} {metric}", sq)
    hnsw = vorn.HNSWIndex(dim, metric=metric)
    hnsw.add(data)
    check(f"hnsw {metric}", hnsw)

pq = vorn.IVFIndex(dim, 100, nprobe=6)
pq.enable_pq(6, 32)
pq.train(data)
refine = vorn.RefineIndex(pq, k_factor=4)
refine.add(data)
for mode in (vorn.PQDistance.ADC, vorn.PQDistance.SDC):
    pq.pq_distance = mode
    check(f"ivfpq {mode.name}", pq)
    check(f"refine {mode.name}", refine)
pq.pq_distance = vorn.PQDistance.ADC
pq.precomputed_tables = True
check("ivfpq precomputed", pq)
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "pq.vorn")
    pq.save(path)
    check("ivfpq mapped", vorn.load(path, mmap=True))

print(vorn.kernel_isa)
print(digest.hexdigest())
print("batch equals single" if not mismatches else "batch differs: " + ", ".join(mismatches))
sys.exit(0)
