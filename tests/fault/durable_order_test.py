#!/usr/bin/env python3
"""The order of the durable steps of a rewrite, read from a trace (strace) of a real run.

A power loss keeps what was flushed and may lose, or reorder, anything else; each step that makes
the next one safe must therefore reach the disk before it:
- by rename: the new file is flushed (fsync) after its last write and before it is linked to a
  name and renamed over the file; the folder is flushed (fsync of a folder descriptor, or syncfs
  where the folder cannot be opened) after the rename;
- in place: the backup is flushed, and its folder, before the first write to the file (write,
  pwrite, or a clone of another file's blocks); the file is flushed after its last write or cut
  and before the backup is removed; the folder is flushed after the removal.

A power-loss emulation sees some of these only on some file systems and journal modes; the trace
sees every one. Each layout's checker is also shown to see a fault: the trace with each call it
relies on taken out must be refused, naming that step. A call that strace skipped (an injected
result) counts as not made, so that a run with a flush skipped is refused as well.

    durable_order_test.py --tool build/test/kestrelle
"""
import json
import os

import faultlib
import tracing
from faultlib import CONFIG

FLUSHES = {"fsync", "fdatasync"}
# Calls that change a file's bytes or length: its flush must come after the last of them.
CHANGES = tracing.BYTES | {"ftruncate", "fallocate"}


def changes(call, role):
    """Whether `call` changes the bytes of the file opened as `role` (a clone of another file's
    blocks into it included)."""
    if call.role != role or call.failed():
        return False
    if call.name == "ioctl":
        return "FICLONE" in call.arguments or "BTRFS_IOC_CLONE" in call.arguments
    if call.name == "fallocate":
        # Space claimed beyond the end changes neither the bytes nor the length.
        return "KEEP_SIZE" not in call.arguments
    return call.name in CHANGES


def made(call):
    """Whether the call was made and did its work (not failed, not skipped by an injection)."""
    return not call.failed() and "(INJECTED)" not in call.result


def flushes(call, role):
    return call.name in FLUSHES and call.role == role and made(call)


def flushes_folder(call):
    # The folder's own flush, or the whole file system's where the folder cannot be opened.
    return made(call) and (call.name in FLUSHES and call.role == "folder" or
                           call.name in ("syncfs", "sync"))


def first(calls, test, begin=0, end=None):
    """The position of the first call in calls[begin:end] for which test(call) holds, or None."""
    end = len(calls) if end is None else end
    return next((at for at in range(begin, end) if test(calls[at])), None)


def last(calls, test):
    return max((at for at, call in enumerate(calls) if test(call)), default=None)


class Order:
    """Collects what a checker found: the steps missing, and the calls it relied on for each step
    (so that a test can take them out and see the step refused)."""

    def __init__(self, calls):
        self.calls = calls
        self.faults = {}
        self.evidence = {}

    def need(self, step, at, what):
        """Records that `step` holds through the call at position `at`, or is missing."""
        if at is None:
            self.faults[step] = what
        else:
            self.evidence[step] = self.calls[at]
        return at


def rename_order(calls):
    """Checks the rename path; returns the Order found."""
    order = Order(calls)
    rename = first(calls, lambda c: c.name in tracing.RENAMING and not c.failed() and
                   tracing.RANDOM_NAME.search(c.arguments) and c.names(CONFIG))
    order.need("rename", rename, "the trace shows no rename of a new file over the file")
    if rename is None:
        return order
    link = first(calls, lambda c: c.name == "linkat" and not c.failed() and
                 tracing.RANDOM_NAME.search(c.arguments), end=rename)
    named = min(at for at in (link, rename) if at is not None)
    written = last(calls[:named], lambda c: changes(c, "temporary"))
    order.need("new file written", written, "the trace shows no write to the new file")
    if written is None:
        return order
    order.need("new file flushed before it is named",
               first(calls, lambda c: flushes(c, "temporary"), written + 1, named),
               "the new file is not flushed between its last write and its link or rename")
    order.need("folder flushed after the rename",
               first(calls, flushes_folder, rename + 1),
               "the folder is not flushed after the rename")
    return order


def in_place_order(calls):
    """Checks a rewrite in place; returns the Order found."""
    order = Order(calls)
    created = first(calls, lambda c: tracing.opened_as(c) == "backup")
    order.need("backup", created, "the trace shows no backup")
    overwrite = first(calls, lambda c: changes(c, "target"))
    order.need("overwrite", overwrite, "the trace shows no write to the file")
    removed = first(calls, lambda c: c.name == "unlinkat" and not c.failed() and
                    "kestrelle-backup." in c.arguments)
    order.need("backup removed", removed, "the trace shows no removal of the backup")
    if None in (created, overwrite, removed):
        return order
    backup_written = last(calls[:overwrite], lambda c: changes(c, "backup"))
    order.need("backup written before the overwrite", backup_written,
               "the backup is not written before the file")
    if backup_written is not None:
        order.need("backup flushed before the overwrite",
                   first(calls, lambda c: flushes(c, "backup"), backup_written + 1, overwrite),
                   "the backup is not flushed between its last write and the first write to "
                   "the file")
    order.need("backup's folder flushed before the overwrite",
               first(calls, flushes_folder, created + 1, overwrite),
               "the backup's folder is not flushed between its creation and the first write to "
               "the file")
    overwritten = last(calls[:removed], lambda c: changes(c, "target"))
    order.need("file flushed before the backup's removal",
               first(calls, lambda c: flushes(c, "target"), overwritten + 1, removed),
               "the file is not flushed between its last write or cut and the backup's removal")
    order.need("folder flushed after the backup's removal",
               first(calls, flushes_folder, removed + 1),
               "the backup's removal is not flushed")
    return order


def file_owned_by_nobody(folder):
    faultlib.give_to_nobody(folder, folder / CONFIG)


def folder_that_cannot_be_opened(folder):
    # Writable and searchable by the file's owner, not readable: the folder cannot be opened for
    # its flush.
    faultlib.give_to_nobody(folder / CONFIG)
    folder.chmod(0o333)


def second_hard_link(folder):
    os.link(folder / CONFIG, folder / "other-name.json")


def folder_that_takes_no_new_file(folder):
    # The owner of the file, not of the folder: the backup goes to the system's shared folder.
    second_hard_link(folder)
    faultlib.give_to_nobody(folder / CONFIG)


# (layout, how the folder is laid out, whether the file's owner (another user) runs the tool,
#  whether the old text is longer than the new, the checker)
LAYOUTS = [
    ("by rename", None, False, False, rename_order),
    ("by rename, the owner runs the tool (linked through /proc)", file_owned_by_nobody, True,
     False, rename_order),
    ("by rename, a folder that cannot be opened (mode 0333, another user)",
     folder_that_cannot_be_opened, True, False, rename_order),
    ("in place (hard link), growing", second_hard_link, False, False, in_place_order),
    ("in place (hard link), shrinking", second_hard_link, False, True, in_place_order),
    ("in place, the backup in the shared folder (another user)", folder_that_takes_no_new_file,
     True, False, in_place_order),
]


class DurableOrder(tracing.TracedCase):
    size = 200_000

    def test_each_durable_step_comes_in_its_order(self):
        for layout, set_up, by_owner, shrinking, checker in LAYOUTS:
            with self.subTest(layout=layout):
                prefix = ()
                if by_owner:
                    prefix = faultlib.unprivileged_prefix()
                    if prefix in (None, ()):
                        self.skipTest("needs root to run the tool as another user")
                old = self.old
                if shrinking:
                    # The same document, widely indented: the new text is shorter, padded with
                    # blanks and then cut to size.
                    old = json.dumps(json.loads(self.old), indent=12).encode()
                    self.assertGreater(len(old), len(self.new))
                folder = self.fresh("case", old)
                if set_up is not None:
                    set_up(folder)
                backups = faultlib.system_backups()
                calls, outcome = tracing.trace(self, folder, faultlib.tool_args(), prefix=prefix)
                self.assertEqual((outcome.stdout, outcome.status, outcome.stderr), (b"", 0, b""))
                self.assertEqual((folder / CONFIG).read_bytes(), self.new)
                self.assertEqual(faultlib.system_backups() - backups, set())
                order = checker(calls)
                shown = "\n  ".join(str(c) for c in calls if c.name in FLUSHES | CHANGES |
                                    tracing.RENAMING | {"linkat", "unlinkat", "syncfs", "ioctl"}
                                    or tracing.opened_as(c) in ("backup", "temporary", "folder"))
                self.assertEqual(order.faults, {}, f"the durable steps:\n  {shown}")
                self.assert_checker_sees_each_missing_call(checker, calls, order)
                faultlib.FIGURES.append(
                    f"durable order, {layout}: " + "; ".join(
                        f"{step} ({call.name}#{call.ordinal})"
                        for step, call in order.evidence.items() if "flushed" in step) +
                    f"; each of the {len(order.evidence)} steps taken out: refused")

    def assert_checker_sees_each_missing_call(self, checker, calls, order):
        """The checker refuses the trace with each call it relied on taken out (and any other
        call that would stand in for it), naming that step."""
        for step in order.evidence:
            with self.subTest(missing=step):
                remaining = list(calls)
                for _ in range(len(calls)):
                    found = checker(remaining)
                    if step in found.faults or step not in found.evidence:
                        break
                    remaining.remove(found.evidence[step])
                self.assertIn(step, checker(remaining).faults,
                              "the checker passes a trace without this step")


if __name__ == "__main__":
    faultlib.main([DurableOrder], __doc__)
