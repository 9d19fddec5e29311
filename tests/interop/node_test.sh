# Node's built-in http module with a keep-alive Agent and its built-in fetch against the service:
# one socket reused for every method and body, a chunked upload, 100-continue answered at once, a
# streamed body on a closing connection, the replies that close; every 204 with its exact reason,
# no body and a Date that Date reads, and one line per query.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/counted_client.sh"
expectCountedClient 14 node "$(dirname "$0")/node_client.js"
