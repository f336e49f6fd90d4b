#!/usr/bin/python3
"""Uploads one file to the fake Google server with Google's own Python API
client, by Drive's resumable protocol in 1 MiB chunks, and prints the
completion answer as JSON. The Drive tests run it to show that the fake
speaks the protocol real clients speak, not just the one ours speaks.

Usage: resumable_upload.py BASE_URL ACCESS_TOKEN PATH NAME
"""
import json
import sys

import httplib2
from googleapiclient.http import HttpRequest, MediaFileUpload


def main():
    base, token, path, name = sys.argv[1:5]
    media = MediaFileUpload(path, mimetype="application/octet-stream", chunksize=1024 * 1024, resumable=True)
    uri = base + "/upload/drive/v3/files?uploadType=resumable&fields=id%2Cmd5Checksum%2Csize"
    http = httplib2.Http(timeout=20)
    # Newer httplib2 follows 308 as a redirect; for resumable uploads it is
    # "resume incomplete" (later versions of Google's client do the same).
    if hasattr(http, "redirect_codes"):
        http.redirect_codes = set(http.redirect_codes) - {308}
    request = HttpRequest(
        http,
        lambda resp, content: json.loads(content),
        uri,
        method="POST",
        body=json.dumps({"name": name}),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json; charset=UTF-8"},
        methodId="drive.files.create",
        resumable=media,
    )
    response = None
    while response is None:
        _, response = request.next_chunk()
    print(json.dumps(response))


if __name__ == "__main__":
    main()
