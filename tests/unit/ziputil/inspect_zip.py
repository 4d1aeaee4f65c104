"""Lists a zip archive's entries as JSON, as an independent reader sees them."""
import hashlib
import json
import struct
import sys
import zipfile

z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    ut = None
    extra, pos = i.extra, 0
    while pos + 4 <= len(extra):
        tag, ln = struct.unpack("<HH", extra[pos:pos + 4])
        body = extra[pos + 4:pos + 4 + ln]
        if tag == 0x5455 and ln >= 5 and body[0] & 1:
            ut = struct.unpack("<i", body[1:5])[0]
        pos += 4 + ln
    utf8 = bool(i.flag_bits & 0x800)
    raw = i.filename.encode("utf-8" if utf8 else "cp437")
    data = z.read(i)
    out["entries"].append({
        "name": raw.hex(),
        "utf8": utf8,
        "method": i.compress_type,
        "system": i.create_system,
        "mode": i.external_attr >> 16,
        "dos": list(i.date_time),
        "mtime": ut,
        "size": i.file_size,
        "sha256": hashlib.sha256(data).hexdigest(),
        "data": data.hex() if len(data) <= 256 else None,
    })
json.dump(out, sys.stdout)
