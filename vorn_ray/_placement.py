"""Waiting for shard actors to be placed, with a limit.

Ray keeps an actor that no node has room for pending, without an error, for
as long as it takes; a call waiting on it waits as long. The driver waits
for its new shard actors' first (cheap) call for at most placement_timeout
seconds and then names the shards left pending and the resources missing
for them. Loading an index file comes after placement and is not limited.
"""
from __future__ import annotations

import math

import ray

DEFAULT_PLACEMENT_TIMEOUT = 60.0


def check_timeout(value):
    """placement_timeout as given: seconds > 0, or None for no limit."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0 or math.isnan(value):
        raise ValueError("placement_timeout must be a number of seconds > 0, or None to wait without a limit")
    return float(value)


def demand(actor_options):
    """The resources one shard actor asks Ray for, by Ray's names."""
    out = {}
    for option, name in (("num_cpus", "CPU"), ("num_gpus", "GPU"), ("memory", "memory")):
        value = actor_options.get(option)
        if value:
            out[name] = float(value)
    for name, value in (actor_options.get("resources") or {}).items():
        if value:
            out[name] = float(value)
    return out


def _amounts(resources, names):
    return ", ".join(f"{name} {resources.get(name, 0.0):g}" for name in names)


def unplaced_error(pending, num_shards, actor_options, timeout):
    """RuntimeError for shards whose actors Ray did not place in time."""
    wanted = demand(actor_options)
    free, total = ray.available_resources(), ray.cluster_resources()
    names = ", ".join(str(s) for s in pending)
    head = (f"shard {names} of {num_shards} was" if len(pending) == 1
            else f"shards {names} of {num_shards} were")
    missing = {k: len(pending) * v - free.get(k, 0.0) for k, v in wanted.items()
               if free.get(k, 0.0) < len(pending) * v}
    if missing:
        why = f"missing {_amounts(missing, missing)}"
    else:
        why = "the cluster has that much free now, but not on one node, or the actor was slow to start"
    return RuntimeError(
        f"{head} not placed by Ray within {timeout:g} s ({why}): "
        f"each asks for {_amounts(wanted, wanted) or 'nothing'}, "
        f"the cluster has {_amounts(free, wanted)} free ({_amounts(total, wanted)} in all). Lower num_cpus / memory / "
        f"resources in actor_options, free or add resources, or raise placement_timeout")


def wait_placed(refs, timeout):
    """The shards (keys of refs: {shard: ref of a cheap first call}) whose
    call has not finished within timeout seconds (None: wait for all)."""
    if not refs:
        return []
    ready, _ = ray.wait(list(refs.values()), num_returns=len(refs), timeout=timeout)
    done = {r.hex() for r in ready}
    return [s for s, r in refs.items() if r.hex() not in done]
