'use strict';
// The outer road through the real binary: grpc-js as the cloud, sandbox media servers
// (dmz-sandbox-media-grpc, which print every call they receive) as the fleet, and the sandbox
// receiver as the cloud gateway. Identifiers are learnt as the cloud learns them: from the
// registrations the receiver prints.

const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');

const { healthRequest, kHealthCheck, methodAt, requestFor, startMedia, unknownField } =
  require('./outerPeers');

const kUnforwarded = [
  'AttachSpeaker',
  'DetachSpeaker',
  'GetActiveVoiceDetect',
  'SetMicState',
  'SetNoiseSuppressionState',
  'AddTrack',
  'ConnectSFUPC',
  'ConnectSFUDirect',
];

// A loopback port that accepts TCP connections and drops them at once: a health probe's target
// that answers no HTTP. close() makes the port refuse connections.
async function droppingPort() {
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

const header = (metadata, key) => (metadata[key] ? metadata[key][0] : undefined);

// No protobuf encoding: a tag whose varint never ends.
const kGarbage = Buffer.from([0xff, 0xff, 0xff]);
// A ReceiveOfferResponse whose Sdp (field 1, a text) is not UTF-8.
const kBadUTF8Sdp = Buffer.from([0x0a, 0x02, 0xff, 0xfe]);

describe('the outer road', () => {
  const fleet = [
    { name: 'sfu-a', type: 'Sfu', list: 'sfus', path: '/sfu.Sfu/StartEvent' },
    { name: 'sfu-b', type: 'Sfu', list: 'sfus', path: '/sfu.Sfu/StartEvent' },
    { name: 'hub', type: 'AudioHub', list: 'audioHubs', path: '/proto.AudioHub/LaunchEvent' },
    { name: 'recorder', type: 'Recorder', list: 'recorders', path: '/recorder.Recorder/StartRecordToFile' },
    { name: 'sipserver', type: 'SipServer', list: 'sipservers', path: '/sipserver.Sipserver/StartCall' },
    {
      name: 'siptranslator',
      type: 'SipTranslator',
      list: 'siptranslators',
      path: '/siptranslator.Siptranslator/AddOutput',
      logKind: ' SipTranslator',
    },
    {
      name: 'transcoder',
      type: 'SipTranscoder',
      list: 'transcoderservers',
      path: '/transcoder_server.TranscoderServer/AddVideoOutput',
      logKind: ' Transcoder',
    },
  ];
  const byName = {};
  const processes = [];
  const ports = [];
  let receiver;
  let proxy;
  let config;
  let outer;
  const details = Buffer.from([0x08, 0x05, 0x12, 0x04, 0x67, 0x6f, 0x6e, 0x65, 0x00, 0xff]);

  before(async () => {
    receiver = await h.startReceiver(null);
    processes.push(receiver);
    let tag = 1;
    for (const m of fleet) {
      m.response = unknownField(tag++);
      const script = { '*': { responseBytes: m.response.toString('base64') } };
      if (m.name === 'sfu-b') {
        const media = { headers: { 'x-media-header': 'h' }, trailers: { 'x-media-trailer': 't' } };
        const ok = Buffer.concat([unknownField(7), unknownField(8)]);
        script['/sfu.Sfu/StopUser'] = { responseBytes: ok.toString('base64'), ...media };
        script['/sfu.Sfu/StopEvent'] = {
          code: 5,
          message: 'no such event',
          details: details.toString('base64'),
          ...media,
        };
        // Answers that do not decode as their response types.
        script['/sfu.Sfu/AddIceCandidates'] = { responseBytes: kGarbage.toString('base64') };
        script['/sfu.Sfu/ReceiveOffer'] = { responseBytes: kBadUTF8Sdp.toString('base64') };
      }
      m.media = await startMedia(null, { script });
      processes.push(m.media);
      // The gRPC port takes the TCP probes too.
      m.grpcPort = m.healthPort = m.media.port;
      byName[m.name] = m;
    }
    // A recorder whose probe the test breaks, and an SFU that is down until a test starts it.
    const flakyHealth = await droppingPort();
    const lateHealth = await droppingPort();
    ports.push(flakyHealth, lateHealth);
    const [flakyGRPC, lateGRPC, grpcOuter, grpcInner] = await h.freePorts(4);
    byName['recorder-flaky'] = {
      name: 'recorder-flaky',
      type: 'Recorder',
      list: 'recorders',
      grpcPort: flakyGRPC,
      healthPort: flakyHealth.port,
      health: flakyHealth,
    };
    byName['sfu-late'] = {
      name: 'sfu-late',
      type: 'Sfu',
      list: 'sfus',
      path: '/sfu.Sfu/StopEvent',
      grpcPort: lateGRPC,
      healthPort: lateHealth.port,
      response: unknownField(99),
    };

    config = h.proxyConfig({ receiverPort: receiver.port, ports: { grpcOuter, grpcInner } });
    config.innerHealthChecker = {
      checkPeriod: 200,
      faultLimit: 1,
      reRegister: { isEnabled: false, frequency: 0 },
    };
    for (const m of Object.values(byName)) {
      config[m.list] = config[m.list] || [];
      config[m.list].push({
        host: '127.0.0.1',
        commandGRPCPort: m.grpcPort,
        healthCheck: { connectionType: 'tcp', port: m.healthPort },
      });
    }
    proxy = h.startProxy(null, config);
    processes.push(proxy);
    await proxy.ready();
    outer = grpcOuter;
    const servers = Object.values(byName);
    const registered = await receiver.waitForRequests(servers.length + 1, 'RegisterService', 30000);
    for (const m of servers) {
      const r = registered.find(
        (x) => x.request.ServiceType === m.type && x.request.DestinationPort === m.grpcPort,
      );
      assert.ok(r, `${m.name} was never registered; ${receiver.describe()}`);
      m.id = r.request.ServiceID;
    }
  });
  after(async () => {
    for (const p of processes) p.kill();
    for (const p of ports) await p.close();
  });

  test('each call reaches the server it names, bytes unchanged, and its answer comes back', async () => {
    for (const m of fleet) {
      const request = requestFor(m.path, m.id);
      const before = m.media.calls().length;
      const r = await h.grpcCall({ port: outer, path: m.path, request });
      assert.strictEqual(r.code, 0, `${m.name}: ${r.details}`);
      assert.deepStrictEqual(r.response, m.response, m.name);
      const calls = (await m.media.waitForCalls(before + 1)).slice(before);
      assert.strictEqual(calls.length, 1, m.name);
      assert.strictEqual(calls[0].path, m.path, m.name);
      assert.strictEqual(calls[0].request, request.toString('base64'), m.name);
    }
    // Each call went to its own server only.
    const sfuB = byName['sfu-b'].media.calls();
    assert.strictEqual(sfuB.filter((c) => c.path === '/sfu.Sfu/StartEvent').length, 1);
    // One Debug line per forwarded call, on the service's logger.
    for (const m of fleet) {
      const line = `call ${m.path.slice(m.path.lastIndexOf('/') + 1)}${m.logKind || ''} at ${m.id}`;
      const entry = await proxy.waitForLog((msg) => msg === line);
      assert.strictEqual(entry.level, '[DEBUG]', line);
      assert.match(entry.logger, /^\[grpc-outer-server(-sipserver|-siptranslator|-transcoder)?\]$/);
    }
  });

  test("the caller's metadata stays behind and its deadline travels", async () => {
    const m = byName['sfu-a'];
    const before = m.media.calls().length;
    const r = await h.grpcCall({
      port: outer,
      path: '/sfu.Sfu/ReceiveOffer',
      request: requestFor('/sfu.Sfu/ReceiveOffer', m.id),
      metadata: { 'x-cloud-trace': 't-1', authorization: 'Bearer not-for-media' },
      deadlineMs: 7000,
    });
    assert.strictEqual(r.code, 0, r.details);
    const [call] = (await m.media.waitForCalls(before + 1)).slice(before);
    const keys = call.metadata.map(([k]) => k);
    assert.ok(!keys.includes('x-cloud-trace'), keys.join());
    assert.ok(!keys.includes('authorization'), keys.join());
    assert.ok(call.deadlineMs > 0 && call.deadlineMs <= 7000, String(call.deadlineMs));
  });

  test("answers and errors come back unchanged, with the proxy's headers only", async () => {
    const sfu = byName['sfu-b'];
    const cases = [
      { name: 'media success', path: '/sfu.Sfu/StopUser', id: sfu.id, code: 0 },
      { name: 'media error', path: '/sfu.Sfu/StopEvent', id: sfu.id, code: 5 },
      { name: 'not found', path: '/sfu.Sfu/StopEvent', id: 'nobody', code: 14 },
      { name: 'unimplemented', path: '/proto.AudioHub/SetMicState', id: byName.hub.id, code: 12 },
    ];
    const results = {};
    for (const c of cases) {
      const r = await h.grpcCall({ port: outer, path: c.path, request: requestFor(c.path, c.id) });
      results[c.name] = r;
      assert.strictEqual(r.code, c.code, `${c.name}: ${r.details}`);
      assert.strictEqual(header(r.headers, 'ishybridmetricsenabled'), 'true', c.name);
      assert.match(header(r.headers, 'hybridremoterequestprocessingtimens') || '', /^\d+$/, c.name);
      assert.strictEqual(header(r.headers, 'x-media-header'), undefined, c.name);
      assert.strictEqual(header(r.trailers, 'x-media-trailer'), undefined, c.name);
    }
    const ok = Buffer.concat([unknownField(7), unknownField(8)]);
    assert.deepStrictEqual(results['media success'].response, ok);
    const failed = results['media error'];
    assert.strictEqual(failed.details, 'no such event');
    assert.strictEqual(header(failed.trailers, 'grpc-status-details-bin'), details.toString('base64'));
  });

  test('a media server answer that does not decode fails the call with Internal', async () => {
    const sfu = byName['sfu-b'];
    const unmarshal =
      'grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data';
    for (const p of ['/sfu.Sfu/AddIceCandidates', '/sfu.Sfu/ReceiveOffer']) {
      const before = sfu.media.calls().length;
      const r = await h.grpcCall({ port: outer, path: p, request: requestFor(p, sfu.id) });
      assert.strictEqual(r.code, grpc.status.INTERNAL, `${p}: ${r.details}`);
      assert.strictEqual(r.details, unmarshal, p);
      assert.strictEqual(r.response, null, p);
      assert.strictEqual(header(r.headers, 'ishybridmetricsenabled'), 'true', p);
      assert.strictEqual((await sfu.media.waitForCalls(before + 1)).length, before + 1, `${p} reached the media server once`);
    }
    assert.ok(proxy.alive());
  });

  test("the proxy's own answers carry their texts", async () => {
    const sfuID = byName['sfu-a'].id;
    const cases = [
      // The identifier of an SFU is unknown to every other kind.
      { path: '/sfu.Sfu/StartEvent', id: 'nobody', code: 14, details: 'sfu service not found' },
      { path: '/sfu.Sfu/StartEvent', code: 14, details: 'sfu service not found' },
      { path: '/proto.AudioHub/LaunchEvent', id: sfuID, code: 14, details: 'audiohubService not found' },
      { path: '/recorder.Recorder/StopRecordToFile', id: sfuID, code: 14, details: 'recorderService not found' },
      { path: '/sipserver.Sipserver/CancelCall', id: sfuID, code: 14, details: 'sipserver not found' },
      {
        path: '/siptranslator.Siptranslator/RequestNack',
        id: sfuID,
        code: 14,
        details: 'siptranslator not found',
      },
      {
        path: '/transcoder_server.TranscoderServer/SetBitrate',
        id: sfuID,
        code: 14,
        details: 'transcoder not found',
      },
      ...kUnforwarded.map((name) => ({
        path: `/proto.AudioHub/${name}`,
        id: byName.hub.id,
        code: 12,
        details: `method ${name} not implemented`,
      })),
      {
        path: '/sfu.Sfu/StartEvent',
        request: Buffer.from([0xff, 0xff, 0xff, 0xff]),
        code: 13,
        prefix: 'grpc: error unmarshalling request: ',
      },
      { path: '/nope.Nope/StartEvent', request: Buffer.alloc(0), code: 12, details: 'unknown service nope.Nope' },
      {
        path: '/sfu.Sfu/StartEvents',
        request: Buffer.alloc(0),
        code: 12,
        details: 'unknown method StartEvents for service sfu.Sfu',
      },
    ];
    const hubCalls = byName.hub.media.calls().length;
    for (const c of cases) {
      const request = c.request || requestFor(c.path, c.id);
      const r = await h.grpcCall({ port: outer, path: c.path, request });
      const what = `${c.path} ${c.id === undefined ? '(no ProxyInfo)' : c.id}`;
      assert.strictEqual(r.code, c.code, `${what}: ${r.details}`);
      if (c.prefix) assert.ok(r.details.startsWith(c.prefix), `${what}: ${r.details}`);
      else assert.strictEqual(r.details, c.details, what);
    }
    // The unforwarded methods reached no server and logged nothing.
    assert.strictEqual(byName.hub.media.calls().length, hubCalls);
    for (const name of kUnforwarded) {
      assert.ok(!proxy.logs().some((e) => e.msg.includes(` ${name} `) || e.msg.endsWith(` ${name}`)), name);
    }
    assert.ok(proxy.logs().some((e) => e.msg === 'GRPCOuterServer DO NOT use TLS'));
  });

  test('the health check answers from the fleet', async () => {
    const nodeID = h.serviceNodeID(config);
    const cases = [
      { type: 'Sfu', id: byName['sfu-a'].id, health: 'passing' },
      { type: 'AudioHub', id: byName.hub.id, health: 'passing' },
      { type: 'SipTranscoder', id: byName.transcoder.id, health: 'passing' },
      { type: 'SipServer', id: byName.transcoder.id, code: 13, details: 'bad end' },
      { type: 'Recorder', id: byName['sfu-a'].id, code: 13, details: 'bad end' },
      { type: 'DmzProxy', id: nodeID, health: 'passing' },
      { type: 'DmzProxy', id: byName['sfu-a'].id, code: 13, details: 'bad end' },
      { type: 'Sfu', id: '', code: 13, details: 'bad end' },
      { type: 11, id: byName['sfu-a'].id, code: 9, details: 'this service type is unprocessable' },
      { type: -3, id: nodeID, code: 9, details: 'this service type is unprocessable' },
    ];
    const decode = methodAt(kHealthCheck).responseDeserialize;
    for (const c of cases) {
      const r = await h.grpcCall({ port: outer, path: kHealthCheck, request: healthRequest(c.type, c.id) });
      const what = `${c.type} ${c.id}`;
      assert.strictEqual(r.code, c.code || 0, `${what}: ${r.details}`);
      if (c.health) assert.strictEqual(decode(r.response).Health, c.health, what);
      else assert.strictEqual(r.details, c.details, what);
    }
    const line = await proxy.waitForLog((msg) => /^call, time=\d+ ms$/.test(msg));
    assert.strictEqual(line.level, '[DEBUG]');
    assert.strictEqual(line.logger, '[grpc-outer-server]');
    assert.strictEqual(line.method, 'HealthCheck');

    // A server whose probe fails turns critical: still an answer, not an error.
    const flaky = byName['recorder-flaky'];
    await flaky.health.close();
    let health;
    const until = Date.now() + 30000;
    while (health !== 'critical' && Date.now() < until) {
      const r = await h.grpcCall({ port: outer, path: kHealthCheck, request: healthRequest('Recorder', flaky.id) });
      assert.strictEqual(r.code, 0, r.details);
      health = decode(r.response).Health;
      if (health !== 'critical') await new Promise((res) => setTimeout(res, 100));
    }
    assert.strictEqual(health, 'critical');
  });

  test('a media server that is down answers Unavailable, and serves once it is up', async (t) => {
    const late = byName['sfu-late'];
    const request = requestFor(late.path, late.id);
    const down = await h.grpcCall({ port: outer, path: late.path, request });
    assert.strictEqual(down.code, 14, down.details);

    const script = { '*': { responseBytes: late.response.toString('base64') } };
    const media = await startMedia(t, { port: late.grpcPort, script });
    let r;
    const until = Date.now() + 30000;
    do {
      r = await h.grpcCall({ port: outer, path: late.path, request });
      if (r.code !== 0) await new Promise((res) => setTimeout(res, 200));
    } while (r.code !== 0 && Date.now() < until);
    assert.strictEqual(r.code, 0, r.details);
    assert.deepStrictEqual(r.response, late.response);
    assert.strictEqual((await media.waitForCalls(1)).at(-1).request, request.toString('base64'));
  });
});

test('mutual TLS: only clients of the configured authority get in', async (t) => {
  const certs = h.makeCerts(t);
  const receiver = await h.startReceiver(t);
  const [grpcOuter, grpcInner] = await h.freePorts(2);
  const config = h.proxyConfig({ receiverPort: receiver.port, ports: { grpcOuter, grpcInner } });
  Object.assign(config.grpcOuter, {
    tlsEnabled: true,
    caCertFile: path.join(certs, 'ca1.pem'),
    serverCertFile: path.join(certs, 'server.pem'),
    serverKeyFile: path.join(certs, 'server.key'),
  });
  const proxy = h.startProxy(t, config);
  await proxy.ready();
  await proxy.waitForLog(/^GRPCOuterServer use TLS$/);
  const read = (f) => fs.readFileSync(path.join(certs, f));
  const ssl = (key, cert) => grpc.credentials.createSsl(read('ca1.pem'), key && read(key), cert && read(cert));
  const cases = [
    { name: 'no client certificate', credentials: ssl(), code: 14 },
    { name: 'a certificate of another authority', credentials: ssl('client-ca2.key', 'client-ca2.pem'), code: 14 },
    { name: 'a certificate of the configured authority', credentials: ssl('client.key', 'client.pem'), code: 0 },
  ];
  const request = healthRequest('DmzProxy', h.serviceNodeID(config));
  for (const c of cases) {
    const r = await h.grpcCall({ port: grpcOuter, path: kHealthCheck, request, credentials: c.credentials });
    assert.strictEqual(r.code, c.code, `${c.name}: ${r.details}`);
    if (c.code === 0) {
      assert.strictEqual(methodAt(kHealthCheck).responseDeserialize(r.response).Health, 'passing');
      assert.strictEqual(header(r.headers, 'ishybridmetricsenabled'), 'true');
    }
  }
});
