#!/usr/bin/env python3
"""Benchmark images: docker-save archives of random, incompressible layers,
and the same images pushed to a registry over its HTTP API.

  image_fixture.py make DIR        writes DIR/img-a#1 ... DIR/img-d#1 (730 MiB)
  image_fixture.py push DIR HOST NAMESPACE ARCH
                                   pushes each archive of DIR to
                                   http://HOST/v2/NAMESPACE/<name>-ARCH:<tag>
  image_fixture.py urls HOST NAMESPACE ARCH NAME#TAG...
                                   prints the blob URLs of those images

Layer sizes in MiB: img-a 400 in six layers, img-b 40 in three, img-c and
img-d 130 in four each.
"""
import hashlib
import io
import json
import os
import sys
import tarfile
import urllib.request

IMAGES = {
    "img-a#1": [100, 80, 70, 60, 50, 40],
    "img-b#1": [20, 12, 8],
    "img-c#1": [50, 40, 25, 15],
    "img-d#1": [50, 40, 25, 15],
}
MIB = 1 << 20


def random_layer(path, mib):
    """A layer tar holding one file of random bytes; returns its sha256."""
    data = path + ".data"
    with open(data, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        t.add(data, arcname="payload.bin")
    os.remove(data)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MIB), b""):
            h.update(piece)
    return "sha256:" + h.hexdigest()


def add_bytes(t, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))


def make(folder):
    os.makedirs(folder, exist_ok=True)
    for spec, sizes in IMAGES.items():
        name, tag = spec.split("#")
        layers, diff_ids = [], []
        for i, mib in enumerate(sizes):
            p = os.path.join(folder, f".{name}-{i}.tar")
            diff_ids.append(random_layer(p, mib))
            layers.append(p)
        config = json.dumps({"architecture": "amd64", "os": "linux", "config": {"Cmd": ["/payload.bin"]},
                             "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode()
        config_name = hashlib.sha256(config).hexdigest() + ".json"
        manifest = [{"Config": config_name, "RepoTags": [f"{name}:{tag}"],
                     "Layers": [f"{i}/layer.tar" for i in range(len(layers))]}]
        with tarfile.open(os.path.join(folder, spec), "w", format=tarfile.PAX_FORMAT) as t:
            for i, p in enumerate(layers):
                t.add(p, arcname=f"{i}/layer.tar")
                os.remove(p)
            add_bytes(t, config_name, config)
            add_bytes(t, "manifest.json", json.dumps(manifest).encode())


def upload(base, repo, data_iter, digest, size):
    req = urllib.request.Request(f"{base}/v2/{repo}/blobs/uploads/", method="POST", data=b"")
    location = urllib.request.urlopen(req).headers["Location"]
    if location.startswith("/"):
        location = base + location
    sep = "&" if "?" in location else "?"
    req = urllib.request.Request(f"{location}{sep}digest={digest}", method="PUT", data=data_iter,
                                 headers={"Content-Length": str(size), "Content-Type": "application/octet-stream"})
    urllib.request.urlopen(req).read()


def remote_names(host, namespace, arch, specs):
    """(base URL, repository, tag) of each NAME#TAG in the registry."""
    for spec in specs:
        name, tag = spec.split("#")
        yield f"http://{host}", f"{namespace}/{name}-{arch}", tag


def push(folder, host, namespace, arch):
    for (base, repo, tag), spec in zip(remote_names(host, namespace, arch, IMAGES), IMAGES):
        with tarfile.open(os.path.join(folder, spec)) as t:
            manifest = json.load(t.extractfile("manifest.json"))[0]
            config = t.extractfile(manifest["Config"]).read()
            upload(base, repo, config, "sha256:" + hashlib.sha256(config).hexdigest(), len(config))
            layers = []
            for entry in manifest["Layers"]:
                member = t.getmember(entry)
                h = hashlib.sha256()
                f = t.extractfile(member)
                for piece in iter(lambda: f.read(MIB), b""):
                    h.update(piece)
                digest = "sha256:" + h.hexdigest()
                upload(base, repo, t.extractfile(member), digest, member.size)
                layers.append({"mediaType": "application/vnd.docker.image.rootfs.diff.tar",
                               "size": member.size, "digest": digest})
        body = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                           "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                                      "size": len(config), "digest": "sha256:" + hashlib.sha256(config).hexdigest()},
                           "layers": layers}).encode()
        req = urllib.request.Request(f"{base}/v2/{repo}/manifests/{tag}", method="PUT", data=body,
                                     headers={"Content-Type": "application/vnd.docker.distribution.manifest.v2+json"})
        urllib.request.urlopen(req).read()


def urls(host, namespace, arch, specs):
    for base, repo, tag in remote_names(host, namespace, arch, specs):
        req = urllib.request.Request(f"{base}/v2/{repo}/manifests/{tag}",
                                     headers={"Accept": "application/vnd.docker.distribution.manifest.v2+json"})
        m = json.load(urllib.request.urlopen(req))
        for blob in [m["config"]] + m["layers"]:
            print(f"{base}/v2/{repo}/blobs/{blob['digest']}")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "push":
        push(*sys.argv[2:6])
    elif cmd == "urls":
        urls(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    else:
        sys.exit(__doc__)
