#!/usr/bin/env bash
# haproxy in front of two demo processes (tests/balancer/balancer.sh demo):
# the clients' addresses through the PROXY header, health checks, and a
# drain that loses no request. Skipped (77) without haproxy or the demo.
# Arguments: the build folder, the source folder.
exec bash "$2/tests/balancer/balancer.sh" demo "$1"
