# curl against the service: each form of request answered 204 with no body, a kept connection
# reused, and one line per query.
source "$(dirname "$0")/lib.sh"
skipUnless curl
startService

# One invocation, three URLs: the second and third ride the first one's connection.
got=$(curl -sS -m 5 -w '%{http_code} %{num_connects} %{size_download}\n' -o /dev/null -o /dev/null \
  -o /dev/null http://localhost:9000/ http://localhost:9000/a http://localhost:9000/b?c)
[ "$got" = $'204 1 0\n204 0 0\n204 0 0' ] || fail "kept-alive GETs: $got"

for form in "-X POST -d x=1" "-I" "-0" "-X DELETE"; do
  # shellcheck disable=SC2086 # the form is several words
  got=$(curl -sS -m 5 $form -o /dev/null -w '%{http_code} %{size_download}' http://localhost:9000/)
  [ "$got" = "204 0" ] || fail "curl $form: $got"
done
expectQueryLines 7
