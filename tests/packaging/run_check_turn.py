#!/usr/bin/python3
"""Checks photos that a run turned a quarter turn clockwise, with independent readers.

JPEG: the turned file must hold the same picture as jpegtran's lossless quarter turn of the
original (decoded by Pillow, pixel for pixel) and read as upright (EXIF orientation 1 or none).
PNG, TIFF and BMP: the decoded picture must be the original's decoded picture turned, exactly,
in the same pixel layout. Needs Debian's python3-pil and jpegtran (libjpeg-turbo-progs).

Usage: run_check_turn.py ORIGINALS TURNED NAME...
"""
import io
import subprocess
import sys
from pathlib import Path

from PIL import Image

EXIF_ORIENTATION = 274


def decoded(data):
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        return image.copy(), image.getexif().get(EXIF_ORIENTATION, 1)


def check(original_path, turned_path):
    original = original_path.read_bytes()
    turned = turned_path.read_bytes()
    if original == turned:
        return "not turned"
    picture, orientation = decoded(turned)
    if original_path.suffix.lower() in (".jpg", ".jpeg"):
        reference = subprocess.run(
            ["jpegtran", "-rotate", "90", "-perfect", "-copy", "none"],
            input=original, capture_output=True, check=True).stdout
        expected, _ = decoded(reference)
        if orientation != 1:
            return f"EXIF orientation {orientation} after the turn"
    else:
        before, _ = decoded(original)
        expected = before.transpose(Image.Transpose.ROTATE_270)
    if picture.mode != expected.mode or picture.size != expected.size:
        return f"{picture.mode} {picture.size} where {expected.mode} {expected.size} was expected"
    if picture.tobytes() != expected.tobytes():
        return "pixels differ from the exact quarter turn"
    return None


def main():
    originals, turned = Path(sys.argv[1]), Path(sys.argv[2])
    failures = 0
    for name in sys.argv[3:]:
        problem = check(originals / name, turned / name)
        print(f"  {name}: {problem or 'turned exactly'}")
        failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
