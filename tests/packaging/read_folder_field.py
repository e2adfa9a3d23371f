#!/usr/bin/python3
"""Prints the folder field of a running Tiltora window as a screen reader reads it (AT-SPI).

Waits up to 30 seconds for the program to appear on the accessibility bus with its text fields,
then prints the text of the window's one single-line entry. Needs Debian's python3-pyatspi, a
session bus and a display; start the program with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.

Usage: read_folder_field.py
"""
import sys
import time

import pyatspi


def single_line_entries(node):
    try:
        role = node.getRole()
        states = node.getState()
    except Exception:  # the node went away while being read
        return
    # Qt marks the details box multi-line and the folder field with neither line state.
    if role in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) and not states.contains(
            pyatspi.STATE_MULTI_LINE):
        yield node.queryText().getText(0, -1)
    for index in range(node.childCount):
        yield from single_line_entries(node.getChildAtIndex(index))


def main():
    deadline = time.monotonic() + 30
    seen = []
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        seen = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application.name.lower() != "tiltora":
                continue
            entries = list(single_line_entries(application))
            if len(entries) == 1:
                print(entries[0])
                return 0
        time.sleep(0.5)
    print(f"no Tiltora window with one folder field; applications: {seen}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
