import numpy as np
import pytest

import vorn
from support import DIM


@pytest.fixture(autouse=True)
def default_thread_count():
    yield
    vorn.set_num_threads(0)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def data(rng):
    """200 float32 rows of DIM values."""
    return rng.standard_normal((200, DIM)).astype(np.float32)


@pytest.fixture
def flat(data):
    index = vorn.FlatIndex(DIM)
    index.add(data)
    return index


@pytest.fixture
def step_hook():
    """vorn._set_step_hook for one test: the callable given runs at every step
    where a long call checks for Ctrl-C (inside the call, index locks held)."""
    yield vorn._set_step_hook
    vorn._set_step_hook(None)


@pytest.fixture
def training(rng):
    """Enough rows to train 100 coarse lists."""
    return rng.standard_normal((1000, DIM)).astype(np.float32)


@pytest.fixture(scope="session")
def ray_instance():
    """One local Ray instance for the whole run, started by the first test
    that needs it and shut down at the end."""
    import ray  # installed by the test set-up (scripts/requirements-dev.txt)

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield ray
    ray.shutdown()
