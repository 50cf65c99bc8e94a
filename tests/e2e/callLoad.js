'use strict';
// A load of grpc-js callers in processes of their own, so that neither the test's other peers on
// its thread (the grpc-js cloud) nor one event loop's turn over thousands of calls holds back
// their reading: like real callers, they take their answers as fast as they can. A grpc-js
// caller spends about a millisecond of CPU per call, as much as the proxy under the sanitizers,
// so one process for 10,000 calls in flight would take its answers in bursts on a few cores.
//
//   const { outcomes } = await callLoad({ port, path, request, connections: 20, inFlight: 500,
//                                          durationMs: 20000, deadlineMs: 60000 });
//   // outcomes: { "OK <bytes>": count, "<code> <message, numbers as N>": count }
//
// Each connection keeps `inFlight` calls going for `durationMs`, each call that ends replaced at
// once. The connections are shared out over `processes` processes (default: one per 5
// connections), each of which ends when the test's process does.

const childProcess = require('node:child_process');

async function callLoad({ processes, ...options }) {
  const n = Math.max(1, Math.min(options.connections, processes || Math.ceil(options.connections / 5)));
  const shares = Array.from({ length: n }, (_, i) =>
    Math.floor(options.connections / n) + (i < options.connections % n ? 1 : 0));
  const results = await Promise.all(shares.map((connections) => inProcess({ ...options, connections })));
  const outcomes = {};
  for (const r of results) {
    for (const [kind, count] of Object.entries(r.outcomes)) outcomes[kind] = (outcomes[kind] || 0) + count;
  }
  return { outcomes };
}

function inProcess(options) {
  return new Promise((resolve, reject) => {
    const child = childProcess.fork(__filename, [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    child.once('message', resolve);
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`load process exited with ${code ?? signal}`)));
    child.send({ ...options, request: Buffer.from(options.request).toString('base64') });
  });
}

async function run({ port, path, request, connections, inFlight, durationMs, deadlineMs }) {
  const grpc = require('@grpc/grpc-js');
  const identity = (b) => b;
  const outcomes = {};
  const add = (kind) => (outcomes[kind] = (outcomes[kind] || 0) + 1);
  const end = Date.now() + durationMs;
  const clients = [];
  const workers = [];
  for (let c = 0; c < connections; c++) {
    const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), {
      'grpc.use_local_subchannel_pool': 1,
      'grpc.max_receive_message_length': -1,
    });
    clients.push(client);
    for (let i = 0; i < inFlight; i++) {
      workers.push(
        (async () => {
          while (Date.now() < end) {
            const kind = await new Promise((resolve) =>
              client.makeUnaryRequest(path, identity, identity, Buffer.from(request), new grpc.Metadata(),
                { deadline: Date.now() + deadlineMs }, (err, res) =>
                  resolve(err ? `${err.code} ${err.details.replace(/\d+/g, 'N')}` : `OK ${res.length}`)),
            );
            add(kind);
          }
        })(),
      );
    }
  }
  await Promise.all(workers);
  for (const client of clients) client.close();
  return { outcomes };
}

if (require.main === module) {
  process.once('message', (options) =>
    run({ ...options, request: Buffer.from(options.request, 'base64') }).then((result) =>
      process.send(result, () => process.exit(0))));
  process.on('disconnect', () => process.exit(0));
}

module.exports = { callLoad };
