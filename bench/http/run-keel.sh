#!/usr/bin/env bash
# HTTP benchmark of keel: builds keel-demo, prepares a scratch working folder
# with a config.xml (DEBUG off, listening on 127.0.0.1:18083; the demo puts
# 127.0.0.1 on its allow-list) and measures it beside the shared anchors
# (go-ref, nginx) with the shared runner. POST ["abc",5] to /Api/Kinds/Pair
# runs the whole API path: POST check, allow-list, context, JSON decode,
# dispatch with conversions, reply encoding.
#
# usage: bench/http/run-keel.sh [run.sh options, e.g. --quick or --rounds 6]
# env:   KEEL_BUILD_DIR  build folder to build and run keel-demo from (build)
#        KEEL_SHARED_BENCH  folder of the shared anchors (../shared/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
BUILD_DIR=${KEEL_BUILD_DIR:-build}
SHARED=${KEEL_SHARED_BENCH:-$REPO/../shared/bench}
PORT=18083

scripts/build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- keel-demo
BIN=$(cd "$BUILD_DIR" && pwd)/keel-demo

RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/keel-bench-http.XXXXXX")
trap 'rm -rf "$RUN_DIR"' EXIT INT TERM
cat >"$RUN_DIR/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<root>
    <DEBUG>false</DEBUG>
    <WerbServerAddress>127.0.0.1:$PORT</WerbServerAddress>
    <GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress>
    <BigGroupId>1</BigGroupId>
    <FightServerAddress>127.0.0.1:7070</FightServerAddress>
    <EsUrls>http://127.0.0.1:9200</EsUrls>
    <BaseDay>20200101</BaseDay>
</root>
XML

KEEL_BENCH_REPO=$REPO "$SHARED/http/run.sh" go-ref nginx \
    --target "name=keel;port=$PORT;dir=$RUN_DIR;cmd=exec '$BIN'" "$@"
