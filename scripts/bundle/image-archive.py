#!/usr/bin/env python3
"""Writes a one-layer image archive in the format `docker load` reads.

usage: image-archive.py ROOTFS REPO:TAG OUTPUT [--config JSON]

ROOTFS is packed as the single layer; --config gives the container settings
(Env, Entrypoint, Cmd, ExposedPorts, Volumes, WorkingDir). Building the
archive by hand keeps the bundle free of a running Docker engine.
"""
import argparse
import hashlib
import io
import json
import os
import tarfile


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def pack_layer(rootfs: str) -> bytes:
    """The folder as an uncompressed tar, entries sorted, owned by root."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def reset(info: tarfile.TarInfo) -> tarfile.TarInfo:
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            return info

        for dirpath, dirnames, filenames in os.walk(rootfs):
            dirnames.sort()
            for name in sorted(dirnames) + sorted(filenames):
                path = os.path.join(dirpath, name)
                arcname = os.path.relpath(path, rootfs)
                tar.add(path, arcname=arcname, recursive=False, filter=reset)
    return buf.getvalue()


def add_bytes(tar: tarfile.TarFile, name: str, data: bytes) -> None:
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("rootfs")
    parser.add_argument("reference")
    parser.add_argument("output")
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()

    layer = pack_layer(args.rootfs)
    layer_id = sha256_hex(layer)
    config = {
        "architecture": "amd64",
        "os": "linux",
        "created": "2025-01-01T00:00:00Z",
        "config": json.loads(args.config),
        "rootfs": {"type": "layers", "diff_ids": ["sha256:" + layer_id]},
        "history": [{"created": "2025-01-01T00:00:00Z", "created_by": "korvanta make-bundle"}],
    }
    config_bytes = json.dumps(config, sort_keys=True).encode()
    config_name = sha256_hex(config_bytes) + ".json"
    manifest = [{"Config": config_name, "RepoTags": [args.reference], "Layers": [layer_id + "/layer.tar"]}]

    tmp = args.output + ".tmp"
    with tarfile.open(tmp, mode="w") as tar:
        add_bytes(tar, layer_id + "/layer.tar", layer)
        add_bytes(tar, config_name, config_bytes)
        add_bytes(tar, "manifest.json", json.dumps(manifest).encode())
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
