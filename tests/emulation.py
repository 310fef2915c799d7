"""How the end-to-end checks' program runs here: natively, or, in a cross
build, under a user-mode emulator (PEMWRIGHT_EMULATOR, set by ctest), whose
launcher the checks get as the program's path. A few checks observe the
program through the kernel or the host's tools in ways that the emulator
stands between; they are left out under emulation, each saying why."""
import os
import sys
import unittest

EMULATOR = os.environ.get("PEMWRIGHT_EMULATOR", "")

# Why each kind of check cannot see the emulated program.
STRACE = "strace sees the emulator's system calls, not the program's"
FAKETIME = ("faketime preloads its library built for the host's processor, which the "
            "emulated program's loader cannot load, so the program reads the real clock")
ADDRESS_LIMIT = ("the emulator maps its own code and the program's address space, which "
                 "an address-space limit meant for the program alone does not hold")
PROC_EXE = "/proc/PID/exe of the emulated program names the emulator"


def leave_out(test, reason):
    """Under emulation, skips `test` (a unittest.TestCase) and says why on
    standard error; returns quietly otherwise."""
    if EMULATOR:
        print(f"left out under emulation: {test.id()}: {reason}", file=sys.stderr)
        test.skipTest(f"left out under emulation: {reason}")


def not_emulated(reason):
    """A decorator form of leave_out for a test method or class."""
    def wrap(target):
        if isinstance(target, type):
            setup = target.setUpClass.__func__

            @classmethod
            def set_up_class(cls):
                if EMULATOR:
                    print(f"left out under emulation: {cls.__module__}.{cls.__name__}: {reason}",
                          file=sys.stderr)
                    raise unittest.SkipTest(f"left out under emulation: {reason}")
                setup(cls)
            target.setUpClass = set_up_class
            return target

        def method(self, *args, **kwargs):
            leave_out(self, reason)
            return target(self, *args, **kwargs)
        method.__name__ = target.__name__
        method.__doc__ = target.__doc__
        return method
    return wrap
