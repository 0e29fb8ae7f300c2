"""One shard of a ShardedIndex: a Ray actor holding one vorn index.

Ids. The driver routes global id g to shard g % num_shards. A shard whose
index uses custom ids stores the global ids as they are. A shard whose index
numbers its vectors itself (ids 0, 1, 2, ... in insertion order) receives
exactly the global ids s, s + N, s + 2N, ... of its residue class, in
increasing order and without gaps, so local id i is global id i * N + s and
no table is needed. The driver keeps that invariant: every global id below
its next id has been issued to its shard (or, for a shard restarted from an
older save, is burned by `pad_to`).

Concurrency. The actor runs several calls at once on threads
(max_concurrency); vorn releases the interpreter lock inside every index
call and its reader/writer lock lets queries run together while adds and
removes run alone.
"""
from __future__ import annotations

import collections
import math
import os
import threading

import numpy as np
import ray

import vorn


def _as_rows(a, dtype):
    """A C-contiguous array of dtype; arrays from Ray's object store are
    read-only views, which vorn reads in place without a copy."""
    return np.ascontiguousarray(a, dtype=dtype)


def apply_settings(index, settings):
    """Settings that the index file does not hold (see ShardedIndex)."""
    ivf = index.base if isinstance(index, vorn.RefineIndex) else index
    if isinstance(ivf, vorn.IVFIndex) and "precomputed_tables" in settings:
        ivf.precomputed_tables = settings["precomputed_tables"]


class Shard:
    def __init__(self, shard, num_shards, source, settings, threads, source_next_id=0, next_id=0):
        """source: the template's bytes, or the path of this shard's saved
        file; source_next_id: the driver's next id when that source was made
        (0 for the template); next_id: the driver's next id now (larger after
        a restart from an older save)."""
        vorn.set_num_threads(threads)
        self.shard = shard
        self.num_shards = num_shards
        if isinstance(source, (bytes, bytearray, memoryview)):
            self.index = vorn.deserialize(source)
        else:
            self.index = vorn.load(os.fspath(source))
        apply_settings(self.index, settings)
        self.sequential = not self.index.custom_ids
        # Adds arrive one at a time from the driver; the lock keeps the
        # sequential counter right even if they did not.
        self._add_lock = threading.Lock()
        self._issued = self._slots_below(source_next_id)  # local ids issued so far (sequential)
        self.pad_to(next_id)
        # vorn filtered views of this shard's index, by the driver's view
        # token, so that each keeps its slot filters between queries.
        self._views = collections.OrderedDict()
        self._views_lock = threading.Lock()

    # ---- ids ------------------------------------------------------------------
    def _slots_below(self, next_id):
        """Local slots a sequential shard holds once every global id below
        next_id has reached it."""
        return max(0, math.ceil((next_id - self.shard) / self.num_shards))

    def _to_local(self, ids):
        ids = np.asarray(ids, dtype=np.int64)
        if not self.sequential:
            return ids
        mine = (ids >= 0) & (ids % self.num_shards == self.shard)
        return np.where(mine, (ids - self.shard) // self.num_shards, -1)

    def _to_global(self, ids):
        if not self.sequential:
            return ids
        return np.where(ids >= 0, ids * self.num_shards + self.shard, -1)

    def pad_to(self, next_id):
        """Burns the global ids issued after the save this shard was loaded
        from (those vectors were lost with the shard), so that later ids map
        to the right local slots: zero rows are added and removed at once."""
        if not self.sequential:
            return
        first, end = self._issued, self._slots_below(next_id)
        if end > first:
            self.index.add(np.zeros((end - first, self.index.dim()), dtype=np.float32))
            self.index.remove(np.arange(first, end, dtype=np.int64))
            self._issued = end

    # ---- calls from the driver -------------------------------------------------
    def info(self):
        index = self.index
        return {"kind": type(index).__name__, "dim": index.dim(), "size": index.size(),
                "custom_ids": index.custom_ids,
                "k_factor": index.k_factor if isinstance(index, vorn.RefineIndex) else None}

    def size(self):
        return self.index.size()

    def check_new_ids(self, parts):
        """The first reason the custom ids of these parts (lists of ids, or
        references to (ids, rows) parts) cannot be added, or None."""
        ids = [np.asarray(ray.get(p)[0] if isinstance(p, ray.ObjectRef) else p, dtype=np.int64) for p in parts]
        ids = np.concatenate(ids) if ids else np.empty(0, dtype=np.int64)
        uniq, counts = np.unique(ids, return_counts=True)
        if np.any(counts > 1):
            return f"duplicate id {int(uniq[np.argmax(counts > 1)])} in this batch"
        present = self.index.contains(ids)
        if np.any(present):
            return f"id {int(ids[np.argmax(present)])} is already in the index"
        return None

    def add(self, ids, rows):
        with self._add_lock:
            return self._add(ids, rows)

    def _add(self, ids, rows):
        rows = _as_rows(rows, np.float32)
        ids = np.asarray(ids, dtype=np.int64)
        if self.sequential:
            expected = self._issued * self.num_shards + self.shard
            if len(ids) and ids[0] != expected:  # the driver's invariant, checked before any change
                raise RuntimeError(f"shard {self.shard}: ids out of order (got {ids[0]}, expected {expected})")
            self.index.add(rows)
            self._issued += len(ids)
        else:
            self.index.add(rows, ids=ids)
        return len(ids)

    def add_parts(self, parts):
        """Parts (references to (ids, rows)) in id order, fetched here from
        the object store, never through the driver."""
        return sum(self.add(*ray.get(p)) for p in parts)

    def remove(self, ids):
        local = self._to_local(ids)
        return self.index.remove(local[local >= 0])

    def contains(self, ids):
        local = self._to_local(ids)
        found = np.zeros(len(local), dtype=bool)
        ok = local >= 0
        found[ok] = self.index.contains(local[ok])
        return found

    def get(self, ids):
        ids = np.asarray(ids, dtype=np.int64)
        try:
            return self.index.get(self._to_local(ids))
        except ValueError:
            # The index names the local id; name the caller's global one.
            missing = ids[~self.contains(ids)]
            if len(missing) == 0:
                raise
            raise ValueError(f"id {int(missing[0])} is not in the index") from None

    def compact(self):
        # Compaction keeps every id, so the local/global id arithmetic holds.
        self.index.compact()

    # ---- filtered queries ------------------------------------------------------------
    MAX_VIEWS = 16

    def _local_filter(self, ids):
        local = self._to_local(ids)
        return local[local >= 0]

    def _view(self, token, deny, part):
        """The view of the driver's view `token`: part holds this shard's global
        ids of the filter (an array, or a list with one array per query row)."""
        with self._views_lock:
            view = self._views.get(token)
            if view is not None:
                self._views.move_to_end(token)
                return view
        local = [self._local_filter(p) for p in part] if isinstance(part, list) else self._local_filter(part)
        view = self.index.filtered(**{"deny" if deny else "allow": local})
        with self._views_lock:
            self._views[token] = view
            while len(self._views) > self.MAX_VIEWS:
                self._views.popitem(last=False)
        return view

    def filtered_batch_query(self, token, deny, part, queries, k):
        ids, dists = self._view(token, deny, part).batch_query(_as_rows(queries, np.float32), k)
        return self._to_global(ids), dists

    def filtered_batch_query_base(self, token, deny, part, queries, fetch):
        ids, dists = self._view(token, deny, part).batch_query_base(_as_rows(queries, np.float32), fetch)
        return self._to_global(ids), dists

    def batch_query(self, queries, k):
        ids, dists = self.index.batch_query(_as_rows(queries, np.float32), k)
        return self._to_global(ids), dists

    def batch_query_base(self, queries, fetch):
        ids, dists = self.index.batch_query_base(_as_rows(queries, np.float32), fetch)
        return self._to_global(ids), dists

    def batch_rerank(self, queries, ids, k):
        local = np.ascontiguousarray(self._to_local(ids))
        out, dists = self.index.batch_rerank(_as_rows(queries, np.float32), local, k)
        return self._to_global(out), dists

    def save(self, path):
        self.index.save(os.fspath(path))
        return {"size": self.index.size(), "bytes": os.path.getsize(path)}

    def ping(self):
        return self.shard
