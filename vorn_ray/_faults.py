"""Dead shards: the error that names them, and adds that stay all or nothing
when a shard dies (or fails) while applying its part, or the driver is
interrupted (Ctrl-C) meanwhile.

An add is sent only once every owning shard answered a check (alive, and
for custom ids holding none of the new ids). From the first part sent to
the driver's commit (its next sequential id moves), Ctrl-C is held: it is
noticed between parts sent and while waiting for the shards, and then, as
when a shard dies or fails while the parts are applied, every shard not
known to be dead takes its part back (Shard.take_back leaves it answering,
numbering and saving as before, and takes back nothing from a shard the
add never reached), and only then is the error (or KeyboardInterrupt)
raised; the driver's next sequential id does not move. A shard that cannot
confirm it took its part back (it failed, became unreachable, or a second
Ctrl-C stopped the wait) is stopped, and the error is raised only once it
is dead, so that recover() restarts it from the last save; the error names
the ids it may still hold until then.
"""
from __future__ import annotations

import contextlib
import signal
import threading
import time

import numpy as np
import ray

LISTED_IDS = 20  # a failed add's message lists up to this many ids of a shard's part
POLL = 0.1  # seconds between checks for a held Ctrl-C while waiting for the shards
STOP_DEADLINE = 60.0  # seconds to wait for a stopped shard's actor to be dead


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


def _outcome(ref):
    try:
        return ("ok", ray.get(ref))
    except ray.exceptions.ActorDiedError:
        return ("dead", None)
    except ray.exceptions.RayActorError as e:  # unreachable for now: it may be alive, and may have run the call
        return ("unreachable", e)
    except ray.exceptions.RayError as e:  # the call raised, or Ray lost its result
        return ("error", e)


def outcomes(refs, stop=None):
    """{shard: ("ok", result) | ("dead", None) | ("unreachable", RayActorError)
    | ("error", RayError)} of every ref of {shard: ref}: "dead" only for an
    actor known to have died. Waits for all of them, or until stop() turns
    true (checked every POLL seconds; the unfinished ones are then left
    out)."""
    pending = {ref: s for s, ref in refs.items()}
    done = {}
    while pending:
        if stop is not None and stop():
            break
        ready, _ = ray.wait(list(pending), num_returns=len(pending), timeout=None if stop is None else POLL)
        for ref in ready:
            done[pending.pop(ref)] = _outcome(ref)
    return {s: done[s] for s in refs if s in done}


class _Held:
    def __init__(self):
        self.count = 0  # Ctrl-C presses held so far
        self.handled = False  # the block raised KeyboardInterrupt for them itself


@contextlib.contextmanager
def held_interrupts():
    """Holds Ctrl-C (SIGINT) during the block and counts it (held.count);
    if the block ends normally with a press held, the program's handler
    runs then (Python's raises KeyboardInterrupt). Only the main thread
    receives Ctrl-C, so elsewhere this holds nothing."""
    held = _Held()
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.getsignal(signal.SIGINT)
        if callable(previous):

            def hold(signum, frame):
                held.count += 1

            signal.signal(signal.SIGINT, hold)
        else:
            previous = None  # ignored, the system's default or not set from Python: left alone
    try:
        yield held
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if previous is not None and held.count and not held.handled:
        previous(signal.SIGINT, None)


def stop_shards(handles, shards, deadline=STOP_DEADLINE):
    """Stops these shards' actors and returns once each is dead (a call to
    it fails), or after deadline seconds in all: ray.kill only asks for the
    kill, and recover() right after it could still see the shard alive."""
    for s in shards:
        ray.kill(handles[s])
    end = time.monotonic() + deadline
    for s in shards:
        while time.monotonic() < end:
            try:
                ray.get(handles[s].ping.remote(), timeout=1.0)
            except ray.exceptions.RayActorError:
                break
            except ray.exceptions.GetTimeoutError:
                continue
            time.sleep(0.05)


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


def apply_add(handles, num_shards, custom, parts, send, undo, commit):
    """Sends every shard of `parts` its part of an add (send(s) returns the
    ref of the call), waits for them all and, if every shard applied its
    part, calls commit() (the driver's next id moves). Otherwise (a shard
    died or failed, Ctrl-C came, or sending raised) every shard not known to
    be dead takes its part back (undo: {shard: Shard.take_back's
    arguments}) and the error is raised. Ctrl-C is held from the first send
    to the commit (see held_interrupts); a second one while the add is taken
    back stops that wait, and the shards that had not confirmed are stopped.
    handles: the shard actors, by number."""
    with held_interrupts() as held:
        tried, sent, outcome, cause = [], {}, {}, None
        try:
            for s in parts:
                if held.count:
                    raise KeyboardInterrupt
                tried.append(s)
                sent[s] = send(s)
            outcome = outcomes(sent, stop=lambda: held.count > 0)
            if held.count:
                raise KeyboardInterrupt
        except BaseException as e:  # interrupted, or a part could not be sent
            cause = e
            held.handled = isinstance(e, KeyboardInterrupt)
        failed = cause is not None or any(kind != "ok" for kind, _ in outcome.values())
        if not failed:
            commit()
            return
        _take_back(handles, num_shards, custom, held, tried, sent, outcome, undo, cause)


def _take_back(handles, num_shards, custom, held, tried, sent, outcome, undo, cause):
    presses = held.count  # one more stops the waits below
    more = lambda: held.count > presses  # noqa: E731
    if len(outcome) < len(sent):  # interrupted: the shards go on with their parts; wait for them first
        outcome = outcomes(sent, stop=more)
    dead = sorted(s for s, (kind, _) in outcome.items() if kind == "dead")
    errors = [value for kind, value in outcome.values() if kind in ("error", "unreachable")]
    unfinished = [s for s in sent if s not in outcome]  # a second Ctrl-C came first: cannot take back safely
    # A shard whose add raised, was lost or that is unreachable may still
    # have applied it; one whose send raised may have received it.
    targets = [s for s in tried if s not in dead and s not in unfinished]
    back = outcomes({s: handles[s].take_back.remote(*undo[s]) for s in targets}, stop=more) if targets else {}
    stuck = sorted(unfinished + [s for s in targets if back.get(s, ("missing",))[0] != "ok"])
    if stuck:
        stop_shards(handles, stuck)
    taken = [s for s in targets if s not in stuck and back[s][1]]
    if stuck:
        held_ids = "; ".join(f"{_shards([s])}: {describe_part(custom, num_shards, s, *undo[s])}" for s in stuck)
        detail = (f"The add was taken back on {_shards(taken) if taken else 'no shard'} but not on {_shards(stuck)}, "
                  f"now stopped; until recover() restarts {'it' if len(stuck) == 1 else 'them'} from the last "
                  f"save (without this add), these ids may remain: {held_ids}")
    elif taken:
        detail = (f"Nothing of the add remains: {_shards(taken)} took "
                  f"{'its part' if len(taken) == 1 else 'their parts'} back")
    else:
        detail = "Nothing of the add remains: no other shard had applied its part"
    if cause is not None:
        if stuck:
            cause.add_note(f"{_shards(stuck)} of {num_shards} stopped; call recover(). {detail}")
        raise cause
    if not dead and not stuck:
        raise_task_error(errors[0])
    first = errors[0] if errors else None
    raise ShardUnavailableError(sorted(set(dead) | set(stuck)), num_shards, detail) from getattr(first, "cause", first)
