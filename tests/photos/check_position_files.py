#!/usr/bin/env python3
"""Position files of the sample survey, read as photogrammetry tools read them.

Writes the sample survey, processes it with the corvane executable (on EGM96 heights when the
system has the grid), then reads every Corvane_positions.csv and geo.txt with Python's csv module
and checks each row against the XMP packet of the photo it names: heights and accuracies as the
very same texts, latitude and longitude to the last printed digit. Exit status 0 when all agree.

usage: check_position_files.py CORVANE_EXE MAKE_SAMPLE_EXE
"""
import csv
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

XMP_MARKER = b"http://ns.adobe.com/xap/1.0/\x00"
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def xmp_attrs(photo):
    """Attributes of the first rdf:Description of the photo's XMP packet."""
    data = photo.read_bytes()
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker, length = data[pos + 1], int.from_bytes(data[pos + 2:pos + 4], "big")
        payload = data[pos + 4:pos + 2 + length]
        if marker == 0xE1 and payload.startswith(XMP_MARKER):
            text = payload[len(XMP_MARKER):].decode("utf-8")
            start = text.index("<rdf:Description")
            tag = text[start:text.index(">", start)]
            return dict(re.findall(r'\s([\w:-]+)=["\']([^"\']*)["\']', tag))
        if marker == 0xDA:
            break
        pos += 2 + length
    raise ValueError(f"{photo.name}: no XMP packet")


def xmp_degrees(text):
    """exif:GPSLatitude/Longitude form 'DDD,MM.mmmmmmmmK' in decimal degrees."""
    deg, minutes = text[:-1].split(",")
    value = int(deg) + float(minutes) / 60.0
    return -value if text[-1] in "SW" else value


def token(datum):
    return re.sub(r"[^A-Za-z0-9_-]", "_", datum)


def ortho_or_ellipsoidal(x):
    if x["corvane:VerticalDatum"] == "ellipsoid WGS84":
        return x["corvane:EllipsoidalHeight"]
    return x.get("corvane:OrthometricHeightTG20", x.get("corvane:OrthometricHeight"))


def check_degrees(where, printed, xmp_text):
    # The XMP form keeps 8 decimals of minutes: the printed value must be that value rounded to
    # its own last digit.
    decimals = len(printed.split(".")[1])
    slack = 0.5 * 10 ** -decimals + 0.5e-8 / 60.0
    if abs(float(printed) - xmp_degrees(xmp_text)) > slack:
        fail(f"{where}: {printed} against XMP {xmp_text}")


def check_row(where, x, lat, lon, height, acc_h, acc_v):
    check_degrees(where + " latitude", lat, x["exif:GPSLatitude"])
    check_degrees(where + " longitude", lon, x["exif:GPSLongitude"])
    for name, printed, want in [
        ("height", height, ortho_or_ellipsoidal(x)),
        ("horizontal accuracy", acc_h, x["Camera:GPSXYAccuracy"]),
        ("horizontal accuracy", acc_h, x["corvane:HorizontalAccuracy"]),
        ("vertical accuracy", acc_v, x["Camera:GPSZAccuracy"]),
        ("vertical accuracy", acc_v, x["corvane:VerticalAccuracy"]),
    ]:
        if printed != want:
            fail(f"{where} {name}: {printed} against XMP {want}")


def check_folder(folder, want_datum):
    photos = sorted(p.name for p in folder.iterdir() if p.suffix.lower() in (".jpg", ".jpeg"))
    with open(folder / "Corvane_positions.csv", newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    if header[3] != "height_m_" + token(want_datum):
        fail(f"{folder.name}: CSV height column {header[3]!r}")
    listed = []
    for r in rows:
        if len(r) != len(header):
            fail(f"{folder.name}: CSV row {r}")
            continue
        row = dict(zip(header, r))
        x = xmp_attrs(folder / row["photo"])
        listed.append(row["photo"])
        check_row(f"{folder.name}/{row['photo']} CSV", x, row["latitude_deg"],
                  row["longitude_deg"], row[header[3]], row["accuracy_h_m"], row["accuracy_v_m"])
        if row["status"] != x["corvane:SolutionStatus"]:
            fail(f"{row['photo']}: status {row['status']}")
        if row["vertical_datum"] != x["corvane:VerticalDatum"] or row["vertical_datum"] != want_datum:
            fail(f"{row['photo']}: datum {row['vertical_datum']}")
    if sorted(listed) != photos:
        fail(f"{folder.name}: CSV lists {len(listed)} of {len(photos)} photos")

    with open(folder / "geo.txt", newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter=" ")
        if next(reader) != ["EPSG:4326"]:
            fail(f"{folder.name}: geo.txt header")
        listed = []
        for r in reader:
            if len(r) != 11 or r[4:7] != ["0", "0", "0"]:
                fail(f"{folder.name}: geo.txt row {r}")
                continue
            name, lon, lat, z, _, _, _, acc_h, acc_v, label, status = r
            x = xmp_attrs(folder / name)
            listed.append(name)
            check_row(f"{folder.name}/{name} geo.txt", x, lat, lon, z, acc_h, acc_v)
            if label != "height:" + token(x["corvane:VerticalDatum"]):
                fail(f"{name}: geo.txt label {label}")
            if status != "status:" + x["corvane:SolutionStatus"]:
                fail(f"{name}: geo.txt status {status}")
    if sorted(listed) != photos:
        fail(f"{folder.name}: geo.txt lists {len(listed)} of {len(photos)} photos")
    return len(photos)


def main():
    exe, make_sample = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        survey, out = Path(tmp) / "survey", Path(tmp) / "out"
        subprocess.run([make_sample, str(survey)], check=True, stdout=subprocess.DEVNULL)
        args = [exe, "--process", str(survey), "--out", str(out), "--systems", "G"]
        proj = [Path(os.environ.get("PROJ_DATA", "/nonexistent")), Path("/usr/share/proj")]
        egm96 = any((d / "egm96_15.gtx").is_file() for d in proj)
        if egm96:
            args += ["--geoid", "egm96"]
        else:
            print("egm96_15.gtx not installed (proj-data): checking ellipsoidal heights only")
        run = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            print(run.stderr)
            fail(f"corvane exited with {run.returncode}")
            return 1
        # One geo.txt per flight folder, and the job's own for all flights at the top.
        folders = sorted({p.parent for p in out.rglob("geo.txt")} - {out})
        if len(folders) != 3:
            fail(f"geo.txt in {len(folders)} flight folders, one per flight expected")
        if not (out / "geo.txt").is_file():
            fail("no job-level geo.txt")
        checked = sum(check_folder(f, "EGM96" if egm96 else "ellipsoid WGS84") for f in folders)
        print(f"{checked} photos checked in {len(folders)} folders")
        if checked == 0:
            fail("no photo checked")
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
