'use strict';
// A recording stand-in for the cloud gateway, in grpc-js (a gRPC stack that shares no code with
// the proxy's): it serves the receiver's two methods and every method of the cloud services the
// inner gateway forwards to, records each call as it arrived, and answers from a script set per
// path.
//
//   const cloud = await startCloud(t, { port, tls: { ca, cert, key } });  // port 0: a free one
//   cloud.setAnswer('/proto.ApiClients/GetTicket', { code: 5, message: 'no ticket' });
//   const [call] = await cloud.waitForCalls(1, '/proto.ApiClients/GetTicket');
//   // call: { path, request (Buffer), metadata ({ key: [values] }, binary ones as Buffers),
//   //         deadline (ms since the epoch, or Infinity), arrived (ms since the epoch) }
//
// Answers: { response (Buffer), code, message, details (Buffer, sent as
// grpc-status-details-bin), trailers ({ key: value }), delayMs, noMessage (OK with no message at
// all) }. Without one a call is answered OK with zero bytes (the empty message). With `tls`, the cloud presents `cert`/`key` (PEM texts)
// and requires a client certificate that `ca` signs. Receiver calls are kept apart:
// registrations() lists them. With `keepCalls` false, the cloud services' calls are only counted
// (count()), for loads that would fill memory with their records.

const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const h = require('./harness');

// The services on the cloud's side of the inner road, and the receiver.
const kCloudServices = [
  'mediacontroller.mediacontroller',
  'proto.ApiClients',
  'st_users_service.TechAuthentication',
  'api_video.Api',
  'orvo_video_task_service.Task',
  'st_audit_service.AuditService',
];
const kReceiver = 'dmz_receiver.ProxyReceiver';
const kRegisterService = `/${kReceiver}/RegisterService`;

const schema = protoLoader.loadSync(
  [
    'mediacontroller/mediacontroller.proto',
    'api_client/api_client.proto',
    'users_service/auth.proto',
    'orvo_video_api/api.proto',
    'task_service/task.proto',
    'audit_service/audit.proto',
    'dmz_receiver/dmz_receiver.proto',
    'dmz_proxy/dmz_proxy.proto',
  ],
  { keepCase: true, includeDirs: [h.paths.protoDir || ''], enums: String, longs: String, defaults: false },
);

// The method at "/pkg.Service/Method" as proto-loader gives it: requestSerialize,
// responseDeserialize, requestStream, responseStream, ...
function methodAt(fullPath) {
  const [, service, method] = /^\/([^/]+)\/(.+)$/.exec(fullPath);
  return schema[service][method];
}

// Every method path of `service`, in schema order.
function pathsOf(service) {
  return Object.values(schema[service]).map((m) => m.path);
}

const identity = (b) => b;

async function startCloud(t, { port = 0, tls, keepCalls = true } = {}) {
  const server = new grpc.Server({
    'grpc.max_receive_message_length': -1,
    'grpc.max_send_message_length': -1,
  });
  const calls = [];
  const answers = new Map();
  const emitter = new (require('node:events').EventEmitter)();
  emitter.setMaxListeners(0);

  const receiverPrefix = `/${kReceiver}/`;
  let counted = 0;
  const record = (call, path) => {
    counted++;
    if (!keepCalls && !path.startsWith(receiverPrefix)) return;
    const metadata = call.metadata.toJSON();
    const deadline = call.getDeadline();
    calls.push({
      path,
      request: call.request,
      metadata,
      deadline: deadline instanceof Date ? deadline.getTime() : Number(deadline),
      arrived: Date.now(),
    });
    emitter.emit('change');
  };
  const answerOf = (path) => answers.get(path) || answers.get('*') || {};

  for (const service of [...kCloudServices, kReceiver]) {
    for (const path of pathsOf(service)) {
      const m = methodAt(path);
      if (m.responseStream) {
        server.register(
          path,
          (call) => {
            record(call, path);
            call.end();
          },
          identity,
          identity,
          'serverStream',
        );
        continue;
      }
      server.register(
        path,
        (call, callback) => {
          record(call, path);
          const a = answerOf(path);
          const trailers = new grpc.Metadata();
          for (const [k, v] of Object.entries(a.trailers || {})) trailers.add(k, v);
          const reply = () => {
            if (a.code) {
              if (a.details) trailers.add('grpc-status-details-bin', a.details);
              callback({ code: a.code, details: a.message || '', metadata: trailers });
            } else if (a.noMessage) {
              // grpc-js's unary callback always sends a message; its call underneath need not.
              call.call.sendStatus({ code: grpc.status.OK, details: 'OK', metadata: trailers });
            } else {
              callback(null, a.response || Buffer.alloc(0), trailers);
            }
          };
          if (a.delayMs) setTimeout(reply, a.delayMs);
          else reply();
        },
        identity,
        identity,
        'unary',
      );
    }
  }

  const credentials = tls
    ? grpc.ServerCredentials.createSsl(
        Buffer.from(tls.ca),
        [{ cert_chain: Buffer.from(tls.cert), private_key: Buffer.from(tls.key) }],
        true,
      )
    : grpc.ServerCredentials.createInsecure();
  const bound = await new Promise((resolve, reject) =>
    server.bindAsync(`127.0.0.1:${port}`, credentials, (err, p) => (err ? reject(err) : resolve(p))),
  );

  const cloud = {
    port: bound,
    // The calls of the cloud services, in arrival order.
    calls: (path) => calls.filter((c) => !c.path.startsWith(receiverPrefix) && (!path || c.path === path)),
    registrations: () => calls.filter((c) => c.path.startsWith(receiverPrefix)),
    // The first registration of the service at `port`, decoded, or undefined.
    registrationOf: (port) =>
      calls
        .filter((c) => c.path === kRegisterService)
        .map((c) => methodAt(kRegisterService).requestDeserialize(c.request))
        .find((r) => r.DestinationPort === port),
    // Every call received, the receiver's included.
    count: () => counted,
    setAnswer: (path, answer) => answers.set(path, answer),
    clear: () => {
      calls.length = 0;
      answers.clear();
    },
    waitForCalls: (n, path, ms) =>
      h.waitUntil(
        () => {
          const got = cloud.calls(path);
          return got.length >= n ? got : undefined;
        },
        { emitter, event: 'change', ms, describe: () => `${n} cloud calls of ${path || 'any path'}` },
      ),
    // Stops serving and drops every connection.
    close: () => new Promise((resolve) => {
      server.forceShutdown();
      resolve();
    }),
  };
  if (t) t.after(() => cloud.close());
  return cloud;
}

module.exports = { startCloud, methodAt, pathsOf, kCloudServices, schema };
