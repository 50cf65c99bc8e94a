'use strict';
// A load of grpc-js callers in a worker thread of its own, so that the test's other peers on the
// main thread (the grpc-js cloud) do not hold back its reading: like real callers, it takes its
// answers as fast as it can.
//
//   const { outcomes } = await callLoad({ port, path, request, connections: 20, inFlight: 500,
//                                          durationMs: 20000, deadlineMs: 60000 });
//   // outcomes: { "OK <bytes>": count, "<code> <message, numbers as N>": count }
//
// Each connection keeps `inFlight` calls going for `durationMs`, each call that ends replaced at
// once.

const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

function callLoad(options) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: { ...options, request: Buffer.from(options.request) } });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => code !== 0 && reject(new Error(`load worker exited with ${code}`)));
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

if (!isMainThread) run(workerData).then((result) => parentPort.postMessage(result));

module.exports = { callLoad };
