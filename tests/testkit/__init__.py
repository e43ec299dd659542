"""What the tests, the benchmarks and the scripts of make valgrind share:
the module's stages through ctypes (stages), the responses a camera
server sends (responses), a loopback server that plays them (scripted_server),
child processes and the demo camera server among them (processes), every
quick way a call can end (mixed_calls), what a Python user would write
instead of get_frame (peers) and a shaped, lossy link between two network
namespaces (link_lab, its client side lab_client).

Importing the package loads nothing: stages loads the module under test
when it is imported, and some callers (the link lab's filler) must not.
The kit, the module and the product's Python packages are on the path of
whoever uses it and of the children they start with the same interpreter:
the environments' path file (tools/bootstrap.sh), the suite's conftest.py,
the bench environment's PYTHONPATH (tools/bench/run.sh)."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def unavailable(reason):
    """Skips the test for want of something the machine lacks (root, a
    package); with LURVO_EVERY_TEST set (make test, make ci) fails it
    instead, so that a missing piece never passes for a skipped test."""
    import pytest
    if os.environ.get("LURVO_EVERY_TEST"):
        pytest.fail(reason + " (LURVO_EVERY_TEST is set: every test must run)")
    pytest.skip(reason)
