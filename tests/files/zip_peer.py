"""Python's zipfile as the peer of the zip tests.

  zip_peer.py check ARCHIVE ROOT      every entry equals the file ROOT/name
                                      (content, size, time to 2 s) and every
                                      file below ROOT but archives (*.zip)
                                      is an entry
  zip_peer.py names ARCHIVE           prints the entry names, one a line
  zip_peer.py make METHOD SRC ARCHIVE writes the tree SRC (directory entries
                                      included), METHOD stored or deflated
  zip_peer.py hostile KIND ARCHIVE ARG writes an archive that must not
                                      extract (see HOSTILE)
Exit status 0 when the check holds or the archive was written.
"""
import os
import stat
import sys
import time
import zipfile
import zlib


def check(archive, root):
    with zipfile.ZipFile(archive) as z:
        names = set()
        for info in z.infolist():
            names.add(info.filename)
            path = os.path.join(root, info.filename)
            with open(path, "rb") as f:
                data = f.read()
            if z.read(info) != data or info.file_size != len(data):
                sys.exit("content of %s differs" % info.filename)
            wanted = time.localtime(os.stat(path).st_mtime)[:6]
            if abs(time.mktime(info.date_time + (0, 0, -1)) - time.mktime(wanted + (0, 0, -1))) > 2:
                sys.exit("time of %s: %s, file %s" % (info.filename, info.date_time, wanted))
    on_disk = set()
    for directory, _, files in os.walk(root):
        for name in files:
            if not name.endswith(".zip"):
                on_disk.add(os.path.relpath(os.path.join(directory, name), root))
    if names != on_disk:
        sys.exit("entries %s, files %s" % (sorted(names), sorted(on_disk)))


def make(method, source, archive):
    compression = zipfile.ZIP_STORED if method == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(archive, "w", compression) as z:
        for directory, subdirectories, files in os.walk(source):
            for name in subdirectories:
                z.write(os.path.join(directory, name), os.path.relpath(os.path.join(directory, name), source) + "/")
            for name in files:
                path = os.path.join(directory, name)
                z.write(path, os.path.relpath(path, source))


def symlink_entry(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


def with_wrong_crc(archive, _):
    data = b"twelve bytes" * 100
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        z.writestr("good.txt", b"fine")
        z.writestr("bad.txt", data)
    crc = zlib.crc32(data).to_bytes(4, "little")
    content = open(archive, "rb").read()
    wrong = (zlib.crc32(data) ^ 1).to_bytes(4, "little")
    open(archive, "wb").write(content.replace(crc, wrong))


def truncated(archive, _):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", os.urandom(50000))
    content = open(archive, "rb").read()
    open(archive, "wb").write(content[: len(content) // 2])


def short_data(archive, _):
    # A stored entry whose recorded size is larger than its data.
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        z.writestr("short.txt", b"x" * 1000)
        z.writestr("next.txt", b"y" * 1000)
    content = bytearray(open(archive, "rb").read())
    size = (1000).to_bytes(4, "little")
    content = content.replace(size + size, (1500).to_bytes(4, "little") * 2)
    open(archive, "wb").write(content)


def entries(*pairs):
    def write(archive, arg):
        with zipfile.ZipFile(archive, "w") as z:
            for name, kind in pairs:
                name = name.replace("ARG", arg)
                if kind == "link":
                    symlink_entry(z, name, arg)
                else:
                    z.writestr(name, b"should never be written")
    return write


HOSTILE = {
    "parent": entries(("ok.txt", "file"), ("../evil.txt", "file")),
    "nested-parent": entries(("sub/../../evil.txt", "file"),),
    "absolute": entries(("ARG/evil.txt", "file"),),
    "backslash-parent": entries(("..\\evil.txt", "file"),),
    "symlink": entries(("link", "link"), ("link/evil.txt", "file")),
    "through-link": entries(("escape/evil.txt", "file"),),
    "wrong-crc": with_wrong_crc,
    "truncated": truncated,
    "short-data": short_data,
}


def main():
    command = sys.argv[1]
    if command == "check":
        check(sys.argv[2], sys.argv[3])
    elif command == "names":
        with zipfile.ZipFile(sys.argv[2]) as z:
            print("\n".join(z.namelist()))
    elif command == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "hostile":
        HOSTILE[sys.argv[2]](sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
