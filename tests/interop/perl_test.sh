# Perl's HTTP::Tiny and LWP::UserAgent with keep-alive against the service: every method on one
# kept connection, each 204 with its exact reason, no body and a Date that HTTP::Date reads, and
# one line per query.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/counted_client.sh"
perl -MLWP::UserAgent -e1 2>/dev/null || { echo "SKIP: LWP is not installed" >&2; exit 77; }
expectCountedClient 9 perl "$(dirname "$0")/perl_client.pl"
