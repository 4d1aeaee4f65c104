"""Runs moto_server with each request's URL exactly as the client sent it.

moto checks Signature V4 against the URL its web framework rebuilds from the
decoded request, in which percent-escapes are changed ("%2F" in a query
becomes "/", "%2B" in a path becomes "+"), so every correctly signed request
whose path or query holds an escape is refused. Real S3 signs the URL as
sent; handing moto the raw request line gives it the same view. Arguments
are moto_server's own.
"""

import sys

from moto.core import utils


def _raw_url(request):
    raw = request.environ.get("RAW_URI") or request.environ.get("REQUEST_URI")
    if not raw:
        return request.url
    return request.host_url.rstrip("/") + raw


def _call(self, args=None, **kwargs):
    # moto's own handler, with the raw URL in place of the rebuilt one.
    from botocore.exceptions import ClientError
    from flask import Response, request
    from moto.moto_api import recorder

    try:
        recorder._record_request(request)
        result = self.callback(request, _raw_url(request), dict(request.headers))
    except ClientError as exc:
        result = 400, {}, exc.response["Error"]["Message"]
    if len(result) == 3:
        status, headers, content = result
    else:
        status, headers, content = 200, {}, result
    response = Response(response=content, status=status, headers=headers)
    if request.method == "HEAD" and "content-length" in headers:
        response.headers["Content-Length"] = headers["content-length"]
    return response


utils.convert_to_flask_response.__call__ = _call

from moto.server import main  # noqa: E402

sys.exit(main())
