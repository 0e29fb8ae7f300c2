"""The tasks that check and split a Ray Dataset's blocks for add_dataset."""
from __future__ import annotations

import numpy as np
import ray

import vorn

# The driver's helper tasks only check and split blocks; they ask for a small
# CPU share so that they still run where the shards hold most of the CPUs.
_HELPER_CPUS = 0.25


@ray.remote(num_cpus=_HELPER_CPUS)
def _validate_block(block, column, id_column, dim, custom):
    """Rows in this block, after the checks add() makes on its arguments."""
    rows = _block_rows(block, column, dim)
    if custom:
        ids = _block_ids(block, id_column, len(rows))
        if np.any(ids < 0):
            raise ValueError(f"ids must be >= 0, got {int(ids[np.argmax(ids < 0)])}")
    return len(rows)


def _block_rows(block, column, dim):
    if column not in block:
        raise ValueError(f"the dataset has no column {column!r}")
    rows = block[column]
    if rows.dtype == object:  # a column of per-row arrays
        rows = np.stack(rows) if len(rows) else np.empty((0, dim))
    rows = np.asarray(rows, dtype=np.float32)
    if rows.ndim != 2:
        raise TypeError(f"column {column!r} must hold vectors (a 2-D array per block)")
    if rows.shape[1] != dim:
        raise ValueError("vector dimension does not match index dimension")
    return rows


def _block_ids(block, id_column, n):
    if id_column is None:
        raise ValueError("ids are required: this index was created with custom ids")
    if id_column not in block:
        raise ValueError(f"the dataset has no column {id_column!r}")
    ids = vorn._ids(block[id_column])
    if len(ids) != n:
        raise ValueError("ids must have one entry per row of data")
    return ids


@ray.remote(num_cpus=_HELPER_CPUS)
def _split_block(block, column, id_column, dim, custom, start, num_shards):
    """This block's rows as one (ids, rows) part per shard; ids are the
    block's own (custom ids) or start, start + 1, ... (sequential)."""
    rows = _block_rows(block, column, dim)
    ids = _block_ids(block, id_column, len(rows)) if custom else np.arange(start, start + len(rows), dtype=np.int64)
    owner = ids % num_shards
    return tuple((ids[owner == s], rows[owner == s]) for s in range(num_shards))
