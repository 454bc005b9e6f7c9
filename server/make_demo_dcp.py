#!/usr/bin/python3
"""Write a small, plausible Digital Cinema Package for tests and demos.

The track files are random bytes behind an MXF partition key, not real
essence; the XML (ASSETMAP, VOLINDEX, PKL with SHA-1 hashes and sizes, one
CPL) is consistent with them, so a verifier that follows the package
structure accepts it.
"""

import argparse
import base64
import datetime
import hashlib
import os
import sys
import uuid
from xml.sax.saxutils import escape

NS = {
    "smpte": {
        "am": "http://www.smpte-ra.org/schemas/429-9/2007/AM",
        "pkl": "http://www.smpte-ra.org/schemas/429-8/2007/PKL",
        "cpl": "http://www.smpte-ra.org/schemas/429-7/2006/CPL",
        "assetmap": "ASSETMAP.xml",
        "volindex": "VOLINDEX.xml",
        "xml_type": "text/xml",
        "mxf_type": "application/mxf",
    },
    "interop": {
        "am": "http://www.digicine.com/PROTO-ASDCP-AM-20040311#",
        "pkl": "http://www.digicine.com/PROTO-ASDCP-PKL-20040311#",
        "cpl": "http://www.digicine.com/PROTO-ASDCP-CPL-20040511#",
        "assetmap": "ASSETMAP",
        "volindex": "VOLINDEX",
        "xml_type": "text/xml;asdcpKind=CPL",
        "mxf_type": "application/x-smpte-mxf;asdcpKind={}",
    },
}
MXF_PARTITION_KEY = bytes.fromhex("060e2b34020501010d01020101020400")
CREATOR = "make_demo_dcp"


def urn():
    return f"urn:uuid:{uuid.uuid4()}"


def write_track(path, size):
    with open(path, "wb") as f:
        f.write(MXF_PARTITION_KEY)
        left = size - len(MXF_PARTITION_KEY)
        while left > 0:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)


def sha1_b64(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return base64.b64encode(h.digest()).decode("ascii")


def track_xml(tag, asset_id, frames, key_id):
    key = f"\n          <KeyId>{key_id}</KeyId>" if key_id else ""
    return f"""        <{tag}>
          <Id>{asset_id}</Id>
          <EditRate>24 1</EditRate>
          <IntrinsicDuration>{frames}</IntrinsicDuration>
          <EntryPoint>0</EntryPoint>
          <Duration>{frames}</Duration>{key}
        </{tag}>"""


def make_dcp(out, reels=3, reel_mb=4, reel_frames=2400, encrypted=False,
             interop=False, title="DEMO_FTR_F_IT-XX_51_2K_20250101_SMPTE_OV"):
    ns = NS["interop" if interop else "smpte"]
    os.makedirs(out, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
    assets = []  # (id, file name, type)
    reel_xml = []
    for n in range(1, reels + 1):
        tracks = []
        for kind, tag, size in (("picture", "MainPicture", reel_mb << 20),
                                ("sound", "MainSound", max(64 << 10, (reel_mb << 20) // 8))):
            name = f"reel{n}_{kind}.mxf"
            asset_id = urn()
            write_track(os.path.join(out, name), size)
            assets.append((asset_id, name, ns["mxf_type"].format(tag[4:])))
            tracks.append(track_xml(tag, asset_id, reel_frames, urn() if encrypted else None))
        reel_xml.append(f"""    <Reel>
      <Id>{urn()}</Id>
      <AssetList>
{chr(10).join(tracks)}
      </AssetList>
    </Reel>""")

    cpl_id = urn()
    cpl_name = f"CPL_{cpl_id[9:]}.xml"
    with open(os.path.join(out, cpl_name), "w", encoding="utf-8") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<CompositionPlaylist xmlns="{ns['cpl']}">
  <Id>{cpl_id}</Id>
  <AnnotationText>{escape(title)}</AnnotationText>
  <IssueDate>{now}</IssueDate>
  <Issuer>{CREATOR}</Issuer>
  <Creator>{CREATOR}</Creator>
  <ContentTitleText>{escape(title)}</ContentTitleText>
  <ContentKind>feature</ContentKind>
  <RatingList/>
  <ReelList>
{chr(10).join(reel_xml)}
  </ReelList>
</CompositionPlaylist>
""")
    assets.append((cpl_id, cpl_name, ns["xml_type"]))

    pkl_id = urn()
    pkl_name = f"PKL_{pkl_id[9:]}.xml"
    pkl_assets = "\n".join(f"""    <Asset>
      <Id>{asset_id}</Id>
      <AnnotationText>{name}</AnnotationText>
      <Hash>{sha1_b64(os.path.join(out, name))}</Hash>
      <Size>{os.path.getsize(os.path.join(out, name))}</Size>
      <Type>{kind}</Type>
      <OriginalFileName>{name}</OriginalFileName>
    </Asset>""" for asset_id, name, kind in assets)
    with open(os.path.join(out, pkl_name), "w", encoding="utf-8") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<PackingList xmlns="{ns['pkl']}">
  <Id>{pkl_id}</Id>
  <AnnotationText>{escape(title)}</AnnotationText>
  <IssueDate>{now}</IssueDate>
  <Issuer>{CREATOR}</Issuer>
  <Creator>{CREATOR}</Creator>
  <AssetList>
{pkl_assets}
  </AssetList>
</PackingList>
""")

    def am_asset(asset_id, name, is_pkl=False):
        flag = "\n      <PackingList>true</PackingList>" if is_pkl else ""
        return f"""    <Asset>
      <Id>{asset_id}</Id>{flag}
      <ChunkList>
        <Chunk>
          <Path>{name}</Path>
          <VolumeIndex>1</VolumeIndex>
          <Offset>0</Offset>
          <Length>{os.path.getsize(os.path.join(out, name))}</Length>
        </Chunk>
      </ChunkList>
    </Asset>"""

    am_assets = [am_asset(pkl_id, pkl_name, True)] + [am_asset(i, n) for i, n, _ in assets]
    with open(os.path.join(out, ns["assetmap"]), "w", encoding="utf-8") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<AssetMap xmlns="{ns['am']}">
  <Id>{urn()}</Id>
  <Creator>{CREATOR}</Creator>
  <VolumeCount>1</VolumeCount>
  <IssueDate>{now}</IssueDate>
  <Issuer>{CREATOR}</Issuer>
  <AssetList>
{chr(10).join(am_assets)}
  </AssetList>
</AssetMap>
""")
    with open(os.path.join(out, ns["volindex"]), "w", encoding="utf-8") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<VolumeIndex xmlns="{ns['am']}">
  <Index>1</Index>
</VolumeIndex>
""")
    return cpl_name


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("outdir")
    p.add_argument("--reels", type=int, default=3)
    p.add_argument("--reel-mb", type=int, default=4, help="size of each reel's picture track")
    p.add_argument("--reel-frames", type=int, default=2400, help="duration of each reel at 24 fps")
    p.add_argument("--encrypted", action="store_true", help="mark the tracks with KeyId elements")
    p.add_argument("--interop", action="store_true", help="Interop namespaces instead of SMPTE")
    p.add_argument("--title", default="DEMO_FTR_F_IT-XX_51_2K_20250101_SMPTE_OV")
    a = p.parse_args(argv)
    if a.reels < 1 or a.reel_mb < 1 or a.reel_frames < 1:
        p.error("--reels, --reel-mb and --reel-frames must be positive")
    make_dcp(a.outdir, a.reels, a.reel_mb, a.reel_frames, a.encrypted, a.interop, a.title)
    print(f"DCP written to {a.outdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
