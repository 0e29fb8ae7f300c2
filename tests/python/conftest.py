import os
import re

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


# ---- skips under CI -------------------------------------------------------------
# Under CI=true a skipped test fails the run unless its reason matches one of
# these: skips that depend on what the machine allows, each of which has a
# counterpart test that runs everywhere.
ALLOWED_SKIPS = {
    r"mounting a tmpfs needs root": "test_save_failures: the child-process variants run everywhere",
    r"cannot mount a tmpfs here: .*": "test_save_failures: the child-process variants run everywhere",
}
_skips = []


def pytest_sessionstart(session):
    # A run with CPU features masked exists to test the portable kernels: it
    # must not quietly run the AVX2 ones.
    mask = os.environ.get("VORN_TEST_MASK_CPU_FEATURES")
    if mask and vorn.kernel_isa == "avx2":
        raise pytest.UsageError(f"VORN_TEST_MASK_CPU_FEATURES={mask} but vorn runs its {vorn.kernel_isa} kernels")


def pytest_runtest_logreport(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        _skips.append((report.nodeid, reason.removeprefix("Skipped: ")))


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get("CI") != "true":
        return
    refused = [(node, why) for node, why in _skips if not any(re.fullmatch(p, why) for p in ALLOWED_SKIPS)]
    if refused:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        reporter.write_line("skips not on the allow-list (tests/python/conftest.py) fail a CI run:", red=True)
        for node, why in refused:
            reporter.write_line(f"  {node}: {why}", red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
