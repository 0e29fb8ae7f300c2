"""Dead shards: the error that names them, and adds that stay all or nothing
when a shard dies (or fails) while applying its part.

An add is sent only once every owning shard answered a check (alive, and
for custom ids holding none of the new ids). If a shard still dies or fails
while the parts are applied, every shard that applied its part takes it back
(Shard.take_back leaves it answering, numbering and saving as before), and
only then is the error raised; the driver's next sequential id does not
move. A shard that cannot confirm it took its part back is stopped, so that
recover() restarts it from the last save, and the error names the ids it may
still hold until then.
"""
from __future__ import annotations

import numpy as np
import ray

LISTED_IDS = 20  # a failed add's message lists up to this many ids of a shard's part


class ShardUnavailableError(RuntimeError):
    """A shard actor needed by a call has died. `shards` lists the dead ones
    (after a failed add, also those stopped because they could not take
    their part back; the message then names the ids they may hold)."""

    def __init__(self, shards, num_shards, detail=None):
        self.shards = list(shards)
        names = ", ".join(str(s) for s in self.shards)
        word = "shard" if len(self.shards) == 1 else "shards"
        super().__init__(f"{word} {names} of {num_shards} unavailable (actor died); "
                         f"call recover() to restart from the last save" + (f". {detail}" if detail else ""))


def raise_task_error(err):
    """An exception raised inside a Ray task, as the task raised it."""
    cause = getattr(err, "cause", None)
    if isinstance(cause, Exception):
        raise cause from None
    raise err


def outcomes(refs):
    """{shard: ("ok", result) | ("dead", None) | ("error", RayError)} of
    every ref, after waiting for all of them."""
    out = {}
    for s, ref in refs.items():
        try:
            out[s] = ("ok", ray.get(ref))
        except ray.exceptions.RayActorError:
            out[s] = ("dead", None)
        except ray.exceptions.RayError as e:  # the call raised, or Ray lost its result
            out[s] = ("error", e)
    return out


def _shards(numbers):
    return ("shard " if len(numbers) == 1 else "shards ") + ", ".join(str(s) for s in numbers)


def describe_part(custom, num_shards, shard, first, count):
    """Shard's ids of an add, exactly, from Shard.take_back's arguments."""
    n = num_shards
    if isinstance(first, list):  # references to a dataset's parts
        return f"the dataset's ids with id % {n} == {shard}"
    if custom:
        ids = np.asarray(first)
        if len(ids) <= LISTED_IDS:
            return "ids " + ", ".join(str(int(i)) for i in ids)
        return f"the {len(ids)} ids of the batch with id % {n} == {shard}"
    if count <= LISTED_IDS:
        return "ids " + ", ".join(str(first + i * n) for i in range(count))
    return f"the {count} ids {first}, {first + n}, ..., {first + (count - 1) * n}"


def settle_add(handles, num_shards, custom, sent, undo):
    """Waits for every shard's part of an add (sent: {shard: ref}); if any
    shard died or failed, or the driver was interrupted meanwhile, takes the
    applied parts back (undo: {shard: Shard.take_back's arguments}) and
    raises. handles: the shard actors, by number."""
    interrupted = None
    try:
        outcome = outcomes(sent)
    except BaseException as e:  # the shards go on with their parts: wait for them, then take back
        interrupted = e
        outcome = outcomes(sent)
    dead = [s for s, (kind, _) in outcome.items() if kind == "dead"]
    errors = [value for kind, value in outcome.values() if kind == "error"]
    if interrupted is None and not dead and not errors:
        return
    applied = sorted(s for s, (kind, _) in outcome.items() if kind == "ok")
    back = outcomes({s: handles[s].take_back.remote(*undo[s]) for s in applied})
    stuck = sorted(s for s, (kind, _) in back.items() if kind != "ok")
    for s in stuck:
        ray.kill(handles[s])
    if interrupted is not None:
        raise interrupted
    if not dead and not stuck:
        raise_task_error(errors[0])
    taken = [s for s in applied if s not in stuck]
    if stuck:
        held = "; ".join(f"{_shards([s])}: {describe_part(custom, num_shards, s, *undo[s])}" for s in stuck)
        detail = (f"The add was taken back on {_shards(taken) if taken else 'no shard'} but not on {_shards(stuck)}, "
                  f"now stopped; until recover() restarts {'it' if len(stuck) == 1 else 'them'} from the last "
                  f"save (without this add), these ids may remain: {held}")
    elif taken:
        parts = "its part" if len(taken) == 1 else "their parts"
        detail = f"Nothing of the add remains: {_shards(taken)} took {parts} back"
    else:
        detail = "Nothing of the add remains: no other shard had applied its part"
    cause = getattr(errors[0], "cause", errors[0]) if errors else None
    raise ShardUnavailableError(sorted(set(dead) | set(stuck)), num_shards, detail) from cause
