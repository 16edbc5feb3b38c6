"""Console entry points of the hlcy commands; the whole logic runs inside the native module.

A failure ends with one line on standard error and status 1, never a traceback; Ctrl-C ends the
command with status 130. Help, version and argument errors end the process from inside the module
(status 0 or 2) before any of this is reached.
"""
import os
import signal
import sys

_INTERRUPTED = 128 + signal.SIGINT


def _one_line(text):
    return " ".join(str(text).split("\n")).strip()


def _fail(message):
    sys.stderr.write(_one_line(message) + "\n")
    sys.stderr.flush()
    sys.exit(1)


def _not_utf8(argv):
    """The first argument the module could not be handed: Python keeps bytes that are not
    UTF-8 as lone surrogates, which no str parameter accepts."""
    for arg in argv:
        try:
            arg.encode("utf-8")
        except UnicodeEncodeError:
            return os.fsencode(arg).decode("utf-8", "backslashreplace")
    return None


def _run(name):
    try:
        bad = _not_utf8(sys.argv)
        if bad is not None:
            _fail(f"Argument '{bad}' is not valid UTF-8")
        import hlcy

        # The native code holds the interpreter for the whole command, so Python could only act
        # on Ctrl-C once the work was done (and its file written). Let the signal end the process
        # at once instead (the shell reports status 130); every output file is replaced whole or
        # not at all, so nothing is cut. A SIGINT the parent ignores (a background job) stays
        # ignored.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        getattr(hlcy, name)(sys.argv)
    except KeyboardInterrupt:
        sys.exit(_INTERRUPTED)
    except SystemExit:
        raise
    except MemoryError as exc:
        _fail(str(exc) or "Out of memory")
    except BaseException as exc:  # the module's PanicException derives from BaseException
        _fail(str(exc) or type(exc).__name__)


def build_main():
    _run("run_build_cli")


def analyze_main():
    _run("run_analyze_cli")
