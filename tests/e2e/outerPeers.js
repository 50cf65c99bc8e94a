'use strict';
// The outer road's peers for the end-to-end tests: the media-server schemas as grpc-js loads
// them, requests that name a server, and the sandbox media server
// (dmz-sandbox-media-grpc, which prints every call it receives).

const fs = require('node:fs');
const path = require('node:path');
const protoLoader = require('@grpc/proto-loader');
const h = require('./harness');

const mediaBin = process.env.DMZ_SANDBOX_MEDIA_GRPC_BIN;

const schema = protoLoader.loadSync(
  [
    'sfu/sfu.proto',
    'audiohub/audiohub.proto',
    'recorder/recorder.proto',
    'sipserver/sipserver.proto',
    'siptranslator/siptranslator.proto',
    'transcoder_server/transcoder_server.proto',
    'dmz_proxy/dmz_proxy.proto',
  ],
  { keepCase: true, includeDirs: [h.paths.protoDir || ''], enums: String, defaults: false },
);

// Field 1999 as a varint `v`: a field that no schema defines.
const unknownField = (v) => Buffer.from([0xf8, 0x7c, v]);

// A message of exactly `total` bytes (at least 4) for any schema: field 1999 as bytes, each
// `fill`.
function messageOfSize(total, fill) {
  let length = total - 3;
  while (2 + h.varint(length).length + length > total) length--;
  return Buffer.concat([Buffer.from([0xfa, 0x7c]), h.varint(length), Buffer.alloc(length, fill)]);
}

function methodAt(fullPath) {
  const [, service, method] = /^\/([^/]+)\/(.+)$/.exec(fullPath);
  return schema[service][method];
}

// A request of the method at `fullPath` whose ProxyInfo names `id` (none when undefined),
// followed by an unknown field; with `bytes`, padded to that size by unknown field 1999.
function requestFor(fullPath, id, { bytes } = {}) {
  const message = id === undefined ? {} : { ProxyInfo: { ServiceID: id } };
  const request = Buffer.concat([methodAt(fullPath).requestSerialize(message), unknownField(42)]);
  return bytes === undefined ? request : Buffer.concat([request, messageOfSize(bytes - request.length, 1)]);
}

const kHealthCheck = '/dmz_proxy.DmzProxyOuter/HealthCheck';

function healthRequest(type, id) {
  return methodAt(kHealthCheck).requestSerialize({
    ServiceID: id,
    ServiceType: type,
    DestinationHost: 'ignored.example',
    DestinationPort: 1,
  });
}

// A sandbox media server process on `port` (0: a free one) answering from `script`; calls()
// gives the calls it received, parsed from its output, and waitForCalls(n) those calls once
// there are at least `n`. The server prints a call before answering it, but its output reaches
// this process on a pipe of its own, which a caller's answer can overtake.
async function startMedia(t, { port = 0, script = {} } = {}) {
  const dir = h.tempDir(t);
  const file = path.join(dir, 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const args = ['--port', String(port), '--threads', '2', '--script', file];
  const proc = h.spawnProcess(t, mediaBin, args, { name: 'sandbox media server' });
  const first = await proc.waitForLine('stdout', /^listening on /);
  proc.port = Number(/:(\d+)$/.exec(first)[1]);
  proc.calls = () =>
    proc.stdout.filter((l) => l.startsWith('call ')).map((l) => JSON.parse(l.slice(5)));
  proc.waitForCalls = (n, ms) =>
    h.waitUntil(
      () => {
        const calls = proc.calls();
        return calls.length >= n ? calls : undefined;
      },
      { emitter: proc, event: 'change', ms, describe: () => `fewer than ${n} calls; ${proc.describe()}` },
    );
  return proc;
}

module.exports = {
  schema,
  unknownField,
  messageOfSize,
  methodAt,
  requestFor,
  kHealthCheck,
  healthRequest,
  startMedia,
};
