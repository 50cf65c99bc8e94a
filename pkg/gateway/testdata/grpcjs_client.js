// Independent gRPC peer for the gateway tests: drives a gateway serving gatewaytest.Echo from
// grpc-js (no code shared with gRPC C++) and prints one JSON array of results on stdout.
// Usage: node grpcjs_client.js HOST:PORT PROTO_DIR
'use strict';

const path = require('path');
const http2 = require('http2');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [, , address, protoDir] = process.argv;
const definition = loader.loadSync(path.join(protoDir, 'gatewaytest.proto'), {
  keepCase: true,
  longs: String,
  defaults: false,
});
const gatewaytest = grpc.loadPackageDefinition(definition).gatewaytest;
const client = new grpc.Client(address, grpc.credentials.createInsecure());
const echo = new gatewaytest.Echo(address, grpc.credentials.createInsecure());

// Never hang the test: the whole run has a hard limit.
setTimeout(() => {
  console.error('grpcjs_client: timed out');
  process.exit(2);
}, 60000).unref();

function deadline() {
  return new Date(Date.now() + 10000);
}

function metadataObject(md) {
  const out = {};
  for (const [key, values] of Object.entries(md.toJSON())) {
    out[key] = values.map((v) => (Buffer.isBuffer(v) ? 'base64:' + v.toString('base64') : v));
  }
  return out;
}

function unary(name, method, bytes, md) {
  return new Promise((resolve) => {
    const result = { name };
    const call = client.makeUnaryRequest(
      method,
      (b) => b,
      (b) => b,
      bytes,
      md || new grpc.Metadata(),
      { deadline: deadline() },
      (err, response) => {
        if (response) {
          result.response = response.toString('base64');
        }
      },
    );
    call.on('metadata', (headers) => {
      result.headers = metadataObject(headers);
    });
    call.on('status', (status) => {
      result.code = status.code;
      result.details = status.details;
      result.trailers = metadataObject(status.metadata);
      setImmediate(() => resolve(result));
    });
  });
}

function serverStream(name, method, request) {
  return new Promise((resolve) => {
    const result = { name, messages: [] };
    const call = echo[method](request, { deadline: deadline() });
    call.on('data', (m) => result.messages.push(m));
    call.on('error', () => {});
    call.on('status', (status) => {
      result.code = status.code;
      result.details = status.details;
      setImmediate(() => resolve(result));
    });
  });
}

// A request over plain HTTP/2, so that a header value grpc-js would refuse can be sent.
function rawHttp2(name, headers, message) {
  return new Promise((resolve) => {
    const result = { name };
    const session = http2.connect('http://' + address);
    session.on('error', (e) => {
      result.error = String(e);
    });
    const frame = Buffer.alloc(5 + message.length);
    frame.writeUInt8(0, 0);
    frame.writeUInt32BE(message.length, 1);
    message.copy(frame, 5);
    const stream = session.request({
      ':method': 'POST',
      ':path': '/gatewaytest.Echo/Say',
      'content-type': 'application/grpc',
      te: 'trailers',
      ...headers,
    });
    stream.on('response', (h) => {
      if (h['grpc-status'] !== undefined) {
        result.code = Number(h['grpc-status']);
      }
    });
    stream.on('trailers', (t) => {
      result.code = Number(t['grpc-status']);
      result.details = t['grpc-message'] || '';
    });
    stream.on('data', () => {});
    stream.on('error', (e) => {
      result.error = String(e);
    });
    stream.on('close', () => {
      session.close();
      resolve(result);
    });
    stream.end(frame);
  });
}

// Requests are encoded by the loader's own protobuf runtime.
function encode(fields) {
  return gatewaytest.Echo.service.Say.requestSerialize(fields);
}

async function main() {
  const results = [];
  results.push(await unary('unknown service', '/gatewaytest.Nope/Say', encode({ text: 'x' })));
  results.push(await unary('unknown method', '/gatewaytest.Echo/say', encode({ text: 'x' })));
  results.push(await unary('unimplemented', '/gatewaytest.Echo/Quiet', Buffer.alloc(0)));
  results.push(await unary('undecodable', '/gatewaytest.Echo/Say', Buffer.from([0xff, 0xff, 0xff])));
  results.push(await unary('own empty request', '/gatewaytest.Echo/SayAgain', Buffer.alloc(0)));
  const md = new grpc.Metadata();
  md.add('authorization', 'Bearer abc');
  md.add('x-repeated', 'one');
  md.add('x-repeated', 'two');
  md.add('x-trace-bin', Buffer.from([0x00, 0x01, 0xfe, 0xff]));
  results.push(await unary('forward with metadata', '/gatewaytest.Echo/Say', encode({ text: 'md' }), md));
  results.push(await unary('forward failure', '/gatewaytest.Echo/Say', encode({ text: 'fail' })));
  results.push(await serverStream('stream', 'Watch', { text: 'w', count: 3 }));
  results.push(await serverStream('stream unimplemented', 'WatchQuietly', { text: 'w', count: 3 }));
  results.push(
    await rawHttp2('invalid header value', { 'x-bad': 'a\tb', 'x-good': 'ok' }, encode({ text: 'raw' })),
  );
  results.push(await unary('after invalid header', '/gatewaytest.Echo/SayAgain', encode({ text: 'z' })));
  console.log(JSON.stringify(results));
  client.close();
  echo.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
