"""Console entry points of the hlcy commands; the whole logic runs inside the native module."""
import sys


def _run(name):
    import hlcy

    try:
        getattr(hlcy, name)(sys.argv)
    except RuntimeError as exc:
        print(exc, file=sys.stderr)
        sys.exit(1)


def build_main():
    _run("run_build_cli")


def analyze_main():
    _run("run_analyze_cli")
