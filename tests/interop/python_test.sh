# Python's standard library against the service: http.client on a kept connection, streamed and
# chunked bodies, HTTP/1.0 from a raw socket, urllib.request, and the replies that close; every
# 204 with its exact reason, no body and a Date that email.utils reads, and one line per query.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/counted_client.sh"
expectCountedClient 19 python3 "$(dirname "$0")/python_client.py"
