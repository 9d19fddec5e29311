# Perl's HTTP clients against heartbeatd on localhost:9000: HTTP::Tiny and LWP::UserAgent with
# keep-alive; prints the number of queries made, or dies with the first fault.
use strict;
use warnings;
use HTTP::Date qw(str2time time2str);
use HTTP::Tiny;
use LWP::UserAgent;

my $url = 'http://localhost:9000';
my $queries = 0;

sub expect {
  my ($what, $got, $want) = @_;
  $got //= '(none)';
  die "FAIL: $what: got '$got', want '$want'\n" unless $got eq $want;
}

# The Date field is an HTTP date that HTTP::Date reads and writes back unchanged.
sub checkDate {
  my ($what, $date) = @_;
  my $time = str2time($date // '');
  die "FAIL: $what: Date '" . ($date // '') . "' does not parse\n" unless defined $time;
  expect("$what: Date written back", time2str($time), $date);
}

# HTTP::Tiny keeps its connection between requests of one object.
my $tiny = HTTP::Tiny->new(keep_alive => 1, timeout => 5);
for my $request (['GET', {}], ['HEAD', {}], ['POST', { content => 'beat=1' }], ['GET', {}]) {
  my ($method, $options) = @$request;
  my $reply = $tiny->request($method, "$url/health", $options);
  expect("HTTP::Tiny $method", "$reply->{status} $reply->{reason}", '204 No Content');
  expect("HTTP::Tiny $method: body", $reply->{content} // '', '');  # none read for a 204
  checkDate("HTTP::Tiny $method", $reply->{headers}{date});
  $queries++;
}

# LWP numbers the replies on each connection it keeps: one connection, counting up.
my $lwp = LWP::UserAgent->new(keep_alive => 1, timeout => 5);
my @replies = ($lwp->get("$url/"), $lwp->head("$url/a"), $lwp->post("$url/", { beat => 1 }),
  $lwp->put("$url/b", Content => 'x' x 5000), $lwp->delete("$url/"));
for my $i (0 .. $#replies) {
  my $reply = $replies[$i];
  expect("LWP reply $i", $reply->status_line, '204 No Content');
  expect("LWP reply $i: body", $reply->content, '');
  expect("LWP reply $i: on its connection", $reply->header('Client-Response-Num'), $i + 1);
  checkDate("LWP reply $i", $reply->header('Date'));
  $queries++;
}
print "$queries\n";
