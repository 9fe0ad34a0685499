"""Files and runs shared by the end-to-end scripts: the MAT files the programs write, and a run
that must succeed."""
import struct
import subprocess
import zlib

import numpy as np


def read_mat(path):
    """The first variable of a level-5 MAT file as the programs write it (one compressed double
    array), as rows x columns x bands."""
    with open(path, "rb") as file:
        data = file.read()
    if data[126:128] != b"IM":
        raise ValueError(f"{path}: not a little-endian level-5 MAT file")
    kind, size = struct.unpack_from("<II", data, 128)
    if kind != 15:  # miCOMPRESSED
        raise ValueError(f"{path}: the variable is not compressed (type {kind})")
    matrix = zlib.decompress(data[136:136 + size])
    kind, size = struct.unpack_from("<II", matrix, 0)
    if kind != 14:  # miMATRIX
        raise ValueError(f"{path}: the variable is not an array (type {kind})")
    elements = []
    offset = 8
    while offset < 8 + size:
        kind, nbytes = struct.unpack_from("<II", matrix, offset)
        if kind >> 16:  # small element: type and size in one word, data in the next
            kind, nbytes = kind & 0xFFFF, kind >> 16
            elements.append((kind, matrix[offset + 4:offset + 4 + nbytes]))
            offset += 8
        else:
            elements.append((kind, matrix[offset + 8:offset + 8 + nbytes]))
            offset += 8 + (nbytes + 7) // 8 * 8
    flags, dims, _name, real = elements[:4]
    if flags[1][0] != 6 or dims[0] != 5 or real[0] != 9:  # double class, miINT32 dims, miDOUBLE data
        raise ValueError(f"{path}: not a double array")
    shape = struct.unpack(f"<{len(dims[1]) // 4}i", dims[1])
    cube = np.frombuffer(real[1], dtype="<f8").reshape(shape, order="F")
    return cube if cube.ndim == 3 else cube[:, :, None]


def run(arguments, folder):
    done = subprocess.run(arguments, cwd=folder, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout
