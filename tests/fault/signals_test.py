#!/usr/bin/env python3
"""Interrupts during a rewrite by rename: SIGINT, SIGTERM, SIGHUP and SIGQUIT, each delivered while
the tool is held (strace) at one moment of its run, taken from a trace of the same run: the read,
the first write of the new file, its flush, its link into the folder, the rename, the folder's
flush. Both ways the new file is made: unnamed (O_TMPFILE), and named `.kestrelle.XXXXXX` where the
file system refuses an unnamed file (EOPNOTSUPP injected into that open, in the trace and in every
held run alike).

Every time the process dies of that very signal, the file is exactly the old bytes when the signal
came before the new file was linked in and exactly the new document from the link on (interrupts
are held off from the link to the rename), nothing was printed, and no `.kestrelle*` file is left.

    signals_test.py --tool build/test/kestrelle
"""
import signal

import faultlib
import tracing
from faultlib import CONFIG

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# Every other signal whose default action ends a process and that a process can catch, SIGPIPE and
# SIGXFSZ aside (the tool ignores them, so that a closed output or a size limit is reported).
ENDING = tuple(number for number in signal.valid_signals()
               if number not in SIGNALS and number not in (
                   signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGCHLD,
                   signal.SIGCONT, signal.SIGURG, signal.SIGWINCH, signal.SIGTSTP, signal.SIGTTIN,
                   signal.SIGTTOU)
               # The real-time signals by their first, second and last: they are alike.
               and (number < signal.SIGRTMIN or number in (signal.SIGRTMIN, signal.SIGRTMIN + 1,
                                                           signal.SIGRTMAX)))


def moments(calls):
    """(name, call, the file's state after the signal) for each moment the trace shows."""
    found = []
    main = [c for c in calls if c.main]
    read = next((c for c in main if c.role == "read" and c.name in ("read", "pread64")), None)
    found.append(("during the read", read, "old"))
    write_side = tracing.write_side(calls)
    new_file = [c for c in write_side if c.role == "temporary"]
    found.append(("at the first write of the new file",
                  next((c for c in new_file if c.name in tracing.BYTES), None), "old"))
    found.append(("at the flush of the new file",
                  next((c for c in new_file if c.name in ("fsync", "fdatasync")), None), "old"))
    link = next((c for c in write_side if c.name in ("linkat", "link")), None)
    if link is not None:
        found.append(("at the link of the new file", link, "new"))
    rename = next((c for c in write_side if c.name in tracing.RENAMING), None)
    found.append(("at the rename", rename, "new"))
    flush = None
    if rename is not None:
        flush = next((c for c in write_side if c.index > rename.index and
                      (c.name == "syncfs" or (c.name in ("fsync", "fdatasync") and
                                              c.role == "folder"))), None)
    found.append(("at the flush of the folder", flush, "new"))
    return found


class Signals(tracing.TracedCase):

    def signal_held_run(self, call, number, layout, inject):
        """Holds a run at `call` in a folder that `layout()` makes, sends it signal `number`: the
        process must die of that signal, print nothing and leave no file of its own. The file's
        state ("old" or "new"), or None where the run did not reach the call."""
        folder = layout()
        tracee, reached = tracing.hold(self, call, faultlib.tool_args(), folder, inject=inject)
        if not reached:
            tracee.end()
            return None
        tracee.signal(number)
        tracee.release()
        result = tracee.finish()
        self.assertEqual((result.status, result.stdout, result.stderr), (-number, b"", b""),
                         f"the process did not die of signal {number}")
        self.assert_no_leftovers(folder)
        return self.assert_old_or_new(folder / CONFIG, self.old, self.new)

    def interrupt_at_each_moment(self, named):
        inject = ()
        if named:
            calls, _ = tracing.trace(self, self.fresh("run", self.old), faultlib.tool_args())
            unnamed = next((c for c in calls if c.main and "O_TMPFILE" in c.arguments), None)
            self.assertIsNotNone(unnamed, "the tool made no unnamed file here")
            inject = (f"{unnamed.name}:error=EOPNOTSUPP:when={unnamed.ordinal}",)

        def run_trace():
            folder = self.fresh("run", self.old)
            calls, outcome = tracing.trace(self, folder, faultlib.tool_args(), inject=inject)
            self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
            self.assertEqual((folder / CONFIG).read_bytes(), self.new)
            return calls

        calls = run_trace()
        if named:
            self.assertTrue(any(tracing.opened_as(c) == "temporary" and ".kestrelle." in
                                c.arguments for c in calls), "no named new file was made")
        runs = 0
        states = {"old": 0, "new": 0}
        for moment, point, expected in moments(calls):
            for number in SIGNALS:
                name = signal.Signals(number).name
                with self.subTest(moment=moment, signal=name, call=str(point)):
                    self.assertIsNotNone(point, "the trace shows no such moment")

                    def interrupt(call, number=number, expected=expected):
                        nonlocal runs
                        state = self.signal_held_run(call, number, lambda: self.fresh(
                            "run", self.old), inject)
                        if state is None:
                            return False
                        runs += 1
                        self.assertEqual(state, expected)
                        states[state] += 1
                        return True

                    tracing.act_at(self, point, run_trace, interrupt)
        kind = "named new file" if named else "unnamed new file"
        faultlib.FIGURES.append(
            f"SIGINT, SIGTERM, SIGHUP, SIGQUIT at {len(moments(calls))} moments of a rewrite by "
            f"rename ({kind}): {runs} runs, each died of its signal; old {states['old']}, new "
            f"{states['new']}; files left: 0")

    def test_every_ending_signal_removes_the_new_file_or_the_backup(self):
        """Each signal at a moment when a named file of the run's own exists: the named new file
        (rename) and the backup (in place, the file having a second name)."""
        inject_named = None
        runs = 0
        for way in ("rename", "in place"):
            def layout():
                folder = self.fresh("run", self.old)
                if way == "in place":
                    (folder / "other.json").hardlink_to(folder / CONFIG)
                return folder

            inject = ()
            if way == "rename":
                calls, _ = tracing.trace(self, layout(), faultlib.tool_args())
                unnamed = next((c for c in calls if c.main and "O_TMPFILE" in c.arguments), None)
                if unnamed is not None:
                    inject_named = f"{unnamed.name}:error=EOPNOTSUPP:when={unnamed.ordinal}"
                    inject = (inject_named,)

            def run_trace(inject=inject):
                calls, outcome = tracing.trace(self, layout(), faultlib.tool_args(), inject=inject)
                self.assertEqual((outcome.stdout, outcome.status), (b"", 0))
                return calls

            calls = run_trace()
            own = "temporary" if way == "rename" else "backup"
            point = next((c for c in tracing.write_side(calls) if c.role == own and
                          c.name in ("fsync", "fdatasync")), None)
            for number in ENDING:
                name = signal.Signals(number).name if number in signal.Signals._value2member_map_ \
                    else f"signal {number}"
                with self.subTest(way=way, signal=name, call=str(point)):
                    self.assertIsNotNone(point, f"the trace shows no flush of the {own} file")

                    def interrupt(call, number=number):
                        nonlocal runs
                        state = self.signal_held_run(call, number, layout, inject)
                        if state is None:
                            return False
                        runs += 1
                        self.assertEqual(state, "old")
                        return True

                    tracing.act_at(self, point, run_trace, interrupt)
        faultlib.FIGURES.append(
            f"{len(ENDING)} further signals that end a process, each while a named new file "
            f"(rename) or a backup (in place) existed: {runs} runs, each died of its signal with "
            f"the file old and nothing left")

    def test_interrupts_with_an_unnamed_new_file(self):
        self.interrupt_at_each_moment(named=False)

    def test_interrupts_with_a_named_new_file(self):
        self.interrupt_at_each_moment(named=True)


if __name__ == "__main__":
    faultlib.main([Signals], __doc__)
