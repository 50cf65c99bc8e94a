'use strict';
// The proxy's own registration at the (sandbox) receiver: the request at start, and the
// periodic re-registration.

const assert = require('node:assert');
const { describe, test } = require('node:test');
const h = require('./harness');

describe('self-registration at start', { concurrency: true }, () => {
  const cases = [
    { name: 'all fields set', publicHost: 'proxy.e2e.test', datacenter: 'dc-e2e' },
    { name: 'empty public host and datacenter', publicHost: '', datacenter: '' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const receiver = await h.startReceiver(t);
      const ports = await h.freePorts(2);
      const config = h.proxyConfig({ receiverPort: receiver.port, ports, datacenter: c.datacenter });
      config.grpcOuter.publicHost = c.publicHost;
      const proxy = h.startProxy(t, config);
      await proxy.ready();
      const [got] = await receiver.waitForRequests(1);
      assert.deepStrictEqual(got.request, {
        OrgID: 'org-e2e',
        ServiceID: `127.0.0.1:${ports[0]}_${c.datacenter}`,
        ServiceType: 'DmzProxy',
        ProxyHost: c.publicHost,
        ProxyPort: ports[0],
        DestinationHost: '127.0.0.1',
        DestinationPort: ports[0],
        Meta: [{ Name: 'logical_datacenter', Value: c.datacenter }],
        OrgProxies: [],
      });
      // Registration ends Bootstrap: the listeners start after it.
      assert.strictEqual(receiver.requests().length, 1);
    });
  }
});

test('re-registration repeats and survives a lost receiver', async (t) => {
  const receiver = await h.startReceiver(t);
  const config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(4) });
  config.innerHealthChecker.reRegister = { isEnabled: true, frequency: 100 };
  const proxy = h.startProxy(t, config);
  await proxy.waitForLog(/^reRegister is enabled, sleep before retry$/);
  const registrations = await receiver.waitForRequests(4);
  for (const r of registrations) {
    assert.strictEqual(r.request.ServiceID, h.serviceNodeID(config));
  }
  await proxy.waitForLog(/^reRegister self proxy OK$/);

  receiver.kill();
  const failure = await proxy.waitForLog(/^reRegister self proxy got an err: /);
  assert.match(failure.msg, /^reRegister self proxy got an err: rpc error: code = Unavailable desc = /);
  assert.strictEqual(failure.level, '[DEBUG]');
  // The loop only logs; the process keeps serving.
  assert.ok(proxy.alive(), proxy.describe());
  const res = await h.http({ port: config.httpInner.port, path: '/healthCheck' });
  assert.strictEqual(res.status, 204);
});
