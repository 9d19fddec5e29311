#!/usr/bin/env bash
# Prints the nginx configuration of the peer: 204 for every path, one unbuffered access-log line per request.
# Usage: nginx_conf.sh DIR WORKERS MAX_DESCRIPTORS CONNECTIONS BACKLOG   (every file nginx writes stays in DIR)
# CONNECTIONS is per worker: enough for the largest load even when one worker accepts it all.
# "user root root": inside its namespace the bench runs as (mapped) root, and the workers stay so.
set -euo pipefail
dir=$1 workers=$2 maxfd=$3 connections=$4 backlog=$5

cat <<CONF
user root root;
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile $maxfd;
pid $dir/nginx.pid;
error_log $dir/error.log warn;

events {
  worker_connections $connections;
}

http {
  access_log $dir/access.log;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;

  server {
    listen 127.0.0.1:9000 backlog=$backlog;
    location / {
      return 204;
    }
  }
}
CONF
