'use strict';
// The fleet through the built proxy: media servers (the sandbox media server) probed by HTTP and
// by TCP, registered at the sandbox receiver under their identifiers, re-registered after a
// version change, and turned critical when they die.

const assert = require('node:assert');
const crypto = require('node:crypto');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const mediaServerBin =
  h.paths.mediaServer ||
  (h.paths.proxy &&
    path.resolve(path.dirname(h.paths.proxy), '../../sandbox/mediaServer/dmz-sandbox-media-server'));

// The sandbox media server; resolves once both its ports are printed.
async function startMediaServer(t, version) {
  const proc = h.spawnProcess(t, mediaServerBin, ['--version', version], {
    name: 'sandbox media server',
  });
  const httpLine = await proc.waitForLine('stdout', /^listening http on /);
  const tcpLine = await proc.waitForLine('stdout', /^listening tcp on /);
  proc.httpPort = Number(/:(\d+)$/.exec(httpLine)[1]);
  proc.tcpPort = Number(/:(\d+)$/.exec(tcpLine)[1]);
  proc.setVersion = async (v) => {
    const res = await h.http({ port: proc.httpPort, method: 'POST', path: '/control/version', body: v });
    assert.strictEqual(res.status, 204);
  };
  return proc;
}

// A fleet server's identifier: host:port_md5(version, meta JSON, address list JSON, datacenter).
function serviceID(host, port, digestInput) {
  return `${host}:${port}_${crypto.createHash('md5').update(digestInput).digest('hex')}`;
}

async function startFleetProxy(t, receiver, edit) {
  const config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(2) });
  config.innerHealthChecker.checkPeriod = 200;
  edit(config);
  const proxy = h.startProxy(t, config);
  await proxy.ready();
  return proxy;
}

test('an HTTP-probed SFU is registered under its identifier', async (t) => {
  const receiver = await h.startReceiver(t);
  const media = await startMediaServer(t, '5.1.0');
  const proxy = await startFleetProxy(t, receiver, (c) => {
    c.sfus = [{ host: '127.0.0.1', commandGRPCPort: 50070, healthCheck: { connectionType: 'http', port: media.httpPort } }];
  });
  const id = serviceID('127.0.0.1', media.httpPort, '5.1.0nulldc-e2e');
  const registrations = await receiver.waitForRequests(2); // the proxy itself, then the SFU
  const sfu = registrations.find((r) => r.request.ServiceType === 'Sfu');
  assert.ok(sfu, JSON.stringify(registrations));
  assert.deepStrictEqual(sfu.request, {
    OrgID: 'org-e2e',
    ServiceID: id,
    ServiceType: 'Sfu',
    ProxyHost: 'proxy.e2e.test',
    ProxyPort: proxy.config.grpcOuter.port,
    DestinationHost: '127.0.0.1',
    DestinationPort: 50070,
    Meta: [
      { Name: 'version', Value: '5.1.0' },
      { Name: 'logical_datacenter', Value: 'dc-e2e' },
    ],
    OrgProxies: [],
  });
  const change = await proxy.waitForLog((m) => m === 'change status');
  assert.strictEqual(change.level, '[INFO]');
  assert.strictEqual(change['old status'], 'critical');
  assert.strictEqual(change['new status'], 'passing');
  assert.strictEqual(change.serviceID, id);
  assert.strictEqual(change['heath check addr'], `127.0.0.1:${media.httpPort}`);
  const ok = await proxy.waitForLog(/^reRegister OK$/);
  assert.strictEqual(ok.status, 'passing');
  await proxy.waitForLog((m) => m === `register service Sfu ${id} err=<nil>`);
});

test('a TCP-probed TURN server is registered with its records, never logging them', async (t) => {
  const receiver = await h.startReceiver(t);
  const media = await startMediaServer(t, '1.0.0');
  const proxy = await startFleetProxy(t, receiver, (c) => {
    c.turns = [
      {
        host: '127.0.0.1',
        commandGRPCPort: 3478,
        healthCheck: { connectionType: 'tcp', port: media.tcpPort },
        meta: [{ addresses: 'turn:127.0.0.1:3478', authSecret: 'e2e-turn-secret' }],
      },
    ];
  });
  // The TCP port answers no service information, so the version stays empty.
  const turnJson =
    '{"addresses":"turn:127.0.0.1:3478","organization":"org-e2e","authSecret":"e2e-turn-secret",' +
    '"isOnCloud":false,"isTechnical":false,"isInnerUse":false,"logicalDatacenter":"dc-e2e",' +
    '"onlyForIPMasks":null}';
  const id = serviceID('127.0.0.1', media.tcpPort, `[${turnJson}]nulldc-e2e`);
  const registrations = await receiver.waitForRequests(2);
  const turn = registrations.find((r) => r.request.ServiceType === 'Turn');
  assert.ok(turn, JSON.stringify(registrations));
  assert.strictEqual(turn.request.ServiceID, id);
  assert.deepStrictEqual(turn.request.Meta, [
    { Name: 'version', Value: '' },
    { Name: 'logical_datacenter', Value: 'dc-e2e' },
    { Name: 'server_0', Value: turnJson },
  ]);
  const warned = await proxy.waitForLog(/^do request err: /);
  assert.strictEqual(warned.logger, '[NewService]');
  assert.strictEqual(warned['service type'], 'Turn');
  await proxy.waitForLog(/^reRegister OK$/);
  assert.ok(!proxy.stdout.some((l) => l.includes('e2e-turn-secret')), 'the TURN secret was logged');
});

test('a version change deregisters the old identifier and registers the new one', async (t) => {
  const receiver = await h.startReceiver(t);
  const media = await startMediaServer(t, '1.0.0');
  const proxy = await startFleetProxy(t, receiver, (c) => {
    c.sfus = [{ host: '127.0.0.1', commandGRPCPort: 50071, healthCheck: { connectionType: 'http', port: media.httpPort } }];
  });
  const oldID = serviceID('127.0.0.1', media.httpPort, '1.0.0nulldc-e2e');
  const newID = serviceID('127.0.0.1', media.httpPort, '2.0.0nulldc-e2e');
  await receiver.waitForRequests(2);
  await media.setVersion('2.0.0');
  await receiver.waitForRequests(3);
  const calls = receiver.requests().filter((r) => r.request.ServiceType === 'Sfu');
  assert.deepStrictEqual(
    calls.map((r) => [r.method, r.request.ServiceID]),
    [
      ['RegisterService', oldID],
      ['DeRegisterService', oldID],
      ['RegisterService', newID],
    ],
  );
  assert.deepStrictEqual(calls[1].request, { OrgID: 'org-e2e', ServiceID: oldID, ServiceType: 'Sfu' });
  assert.deepStrictEqual(calls[2].request.Meta[0], { Name: 'version', Value: '2.0.0' });
  const removed = await proxy.waitForLog((m) => m === `removed service Sfu id=${oldID}`);
  assert.strictEqual(removed.logger, '[ProxyFleet.removeService]');
  const added = await proxy.waitForLog((m) => m === `added service Sfu id=${newID}`);
  assert.strictEqual(added.logger, '[ProxyFleet.addService]');
});

test('a dead server turns critical at the fault limit and is not deregistered', async (t) => {
  const receiver = await h.startReceiver(t);
  const media = await startMediaServer(t, '1.0.0');
  const proxy = await startFleetProxy(t, receiver, (c) => {
    c.innerHealthChecker.faultLimit = 2;
    c.sfus = [{ host: '127.0.0.1', commandGRPCPort: 50072, healthCheck: { connectionType: 'http', port: media.httpPort } }];
  });
  await proxy.waitForLog(/^reRegister OK$/);
  media.kill();
  await media.waitForExit();
  const isCritical = (e) => e.msg === 'change status' && e['new status'] === 'critical';
  const critical = await h.waitUntil(() => proxy.logs().find(isCritical), {
    emitter: proxy,
    event: 'change',
    describe: proxy.describe,
  });
  assert.strictEqual(critical['old status'], 'passing');
  assert.strictEqual(critical.level, '[INFO]');
  // The limit's worth of failed checks came first, each logged at Warn with its cause.
  const logs = proxy.logs();
  const failures = logs
    .slice(0, logs.findIndex(isCritical))
    .filter((e) => e.level === '[WARN]' && e['heath check addr'] === `127.0.0.1:${media.httpPort}`);
  assert.ok(failures.length >= 2, JSON.stringify(failures));
  for (const f of failures) assert.match(f.msg, /^do request err: Get "http:\/\/127\.0\.0\.1:\d+\/service-info": /);
  assert.ok(!receiver.requests().some((r) => r.method === 'DeRegisterService'));
});
