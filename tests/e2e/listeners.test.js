'use strict';
// The listeners through the real binary: taken ports, the HTTP probes with CORS and metrics,
// the profiling listener, and the gRPC listeners' answer to a service they do not serve.

const assert = require('node:assert');
const { after, before, describe, test } = require('node:test');
const h = require('./harness');

const kNotEqual = '"service_node_id is not equal to executed one in this instance"\n';

describe('listener failures', { concurrency: true }, () => {
  test('a taken outer gRPC port ends the process with the Fatal line', async (t) => {
    const receiver = await h.startReceiver(t);
    const taken = await h.takePort(t);
    const [grpcInner] = await h.freePorts(1);
    const config = h.proxyConfig({ receiverPort: receiver.port, ports: { grpcOuter: taken.port, grpcInner } });
    const proxy = h.startProxy(t, config);
    const exit = await proxy.waitForExit();
    assert.strictEqual(exit.code, 1, proxy.describe());
    const fatal = proxy.logs().find((e) => e.level === '[FATAL]');
    assert.ok(fatal, proxy.describe());
    const address = `127.0.0.1:${taken.port}`;
    assert.ok(fatal.msg.startsWith(`failed to listen outer grpc ${address} err: `), fatal.msg);
    assert.match(fatal.msg, /address already in use/i);
    assert.ok(!proxy.logs().some((e) => e.msg === `serve outer grpc on ${address}`));
    // gRPC's own complaint is a log line too; nothing reaches standard error.
    assert.deepStrictEqual(proxy.stderr, []);
    const grpcLine = proxy.logs().find((e) => e.logger === '[grpc]');
    assert.ok(grpcLine && grpcLine.level === '[ERROR]' && /No address added/.test(grpcLine.msg), proxy.describe());
  });

  test('a taken HTTP or profiling port is logged and the rest keeps serving', async (t) => {
    const receiver = await h.startReceiver(t);
    const taken = await h.takePort(t);
    const takenPprof = await h.takePort(t);
    const [grpcOuter, grpcInner, httpInner] = await h.freePorts(3);
    const config = h.proxyConfig({
      receiverPort: receiver.port,
      ports: { grpcOuter, grpcInner, httpOuter: taken.port, httpInner, pprof: takenPprof.port },
    });
    const proxy = h.startProxy(t, config);
    const warn = await proxy.waitForLog(/^ServeOuterHttp err: /);
    assert.strictEqual(warn.level, '[WARN]');
    assert.match(warn.msg, new RegExp(`127\\.0\\.0\\.1:${taken.port}.*address already in use`, 'i'));
    const pprof = await proxy.waitForLog(/^error start pprof$/);
    assert.strictEqual(pprof.level, '[ERROR]');
    await proxy.waitForLog(/^serve outer grpc on /);
    await proxy.waitForLine('stdout', new RegExp(`^⇨ http server started on 127\\.0\\.0\\.1:${httpInner}$`));
    const res = await h.http({ port: httpInner, path: '/healthCheck' });
    assert.strictEqual(res.status, 204);
    assert.ok(proxy.alive(), proxy.describe());
  });

  test('HTTPS listeners: the configured certificate serves; a missing key file is a Warn', async (t) => {
    const certs = await h.makeCertsAsync(t);
    const receiver = await h.startReceiver(t);
    const config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(4) });
    Object.assign(config.httpInner, {
      protocol: 'https',
      tlsEnabled: true,
      serverCertFile: `${certs}/server.pem`,
      serverKeyFile: `${certs}/server.key`,
    });
    Object.assign(config.httpOuter, {
      tlsEnabled: true,
      serverCertFile: `${certs}/server.pem`,
      serverKeyFile: `${certs}/missing.key`,
    });
    const proxy = h.startProxy(t, config);
    const warn = await proxy.waitForLog(/^ServeOuterHttp err: /);
    assert.ok(warn.msg.includes(`${certs}/missing.key`), warn.msg);
    await proxy.waitForLog(new RegExp(`^serve inner https on 127\\.0\\.0\\.1:${config.httpInner.port}$`));
    await proxy.waitForLine('stdout', new RegExp(`^⇨ https server started on 127\\.0\\.0\\.1:${config.httpInner.port}$`));
    const ca = require('node:fs').readFileSync(`${certs}/ca1.pem`, 'utf8');
    const res = await h.http({ port: config.httpInner.port, path: '/healthCheck', ca });
    assert.strictEqual(res.status, 204);
  });
});

describe('a running proxy', () => {
  let receiver;
  let proxy;
  let config;
  let routers;

  before(async () => {
    receiver = await h.startReceiver(null);
    config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(5) });
    proxy = h.startProxy(null, config);
    await proxy.ready();
    await proxy.waitForLog(/^pprof at /);
    routers = [
      { name: 'inner', port: config.httpInner.port, family: 'echo_inner' },
      { name: 'outer', port: config.httpOuter.port, family: 'echo_outer' },
    ];
  });
  after(() => {
    if (proxy) proxy.kill();
    if (receiver) receiver.kill();
  });

  test('/ping answers 204 only for the exact identifier', async () => {
    const id = h.serviceNodeID(config);
    const cases = [
      { name: 'exact', query: `?service_node_id=${encodeURIComponent(id)}`, status: 204, body: '' },
      { name: 'first value counts', query: `?service_node_id=${encodeURIComponent(id)}&service_node_id=x`, status: 204, body: '' },
      { name: 'another', query: '?service_node_id=10.0.0.1:1_dc', status: 400, body: kNotEqual },
      { name: 'other letter case', query: `?service_node_id=${encodeURIComponent(id.toUpperCase())}`, status: 400, body: kNotEqual },
      { name: 'none', query: '', status: 400, body: kNotEqual },
    ];
    for (const r of routers) {
      for (const c of cases) {
        const res = await h.http({ port: r.port, path: `/ping${c.query}` });
        const what = `${r.name} ${c.name}`;
        assert.strictEqual(res.status, c.status, what);
        assert.strictEqual(res.body, c.body, what);
        if (c.status === 400) assert.strictEqual(res.headers['content-type'], 'application/json; charset=UTF-8', what);
      }
    }
  });

  test('/healthCheck, 404 and 405', async () => {
    for (const r of routers) {
      const health = await h.http({ port: r.port, path: '/healthCheck' });
      assert.strictEqual(health.status, 204, r.name);
      assert.strictEqual(health.body, '', r.name);

      const missing = await h.http({ port: r.port, path: '/nothing' });
      assert.strictEqual(missing.status, 404, r.name);
      assert.deepStrictEqual(JSON.parse(missing.body), { message: 'Not Found' }, r.name);

      const wrongMethod = await h.http({ port: r.port, method: 'POST', path: '/ping', body: '' });
      assert.strictEqual(wrongMethod.status, 405, r.name);
      assert.strictEqual(wrongMethod.headers.allow, 'OPTIONS, GET', r.name);
      assert.deepStrictEqual(JSON.parse(wrongMethod.body), { message: 'Method Not Allowed' }, r.name);
    }
  });

  test('CORS with and without Origin', async () => {
    const port = config.httpInner.port;
    const preflight = await h.http({
      port,
      method: 'OPTIONS',
      path: '/healthCheck',
      headers: { Origin: 'https://cloud.example', 'Access-Control-Request-Method': 'GET' },
    });
    assert.strictEqual(preflight.status, 204);
    assert.strictEqual(preflight.body, '');
    assert.strictEqual(preflight.headers['access-control-allow-origin'], '*');
    assert.strictEqual(preflight.headers['access-control-allow-credentials'], 'true');
    assert.strictEqual(preflight.headers['access-control-allow-methods'], 'GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS');
    assert.strictEqual(preflight.headers['access-control-allow-headers'], 'Origin,Content-Type,Accept,Authorization');
    const vary = preflight.headers.vary.split(/,\s*/);
    for (const v of ['Origin', 'Access-Control-Request-Method', 'Access-Control-Request-Headers']) {
      assert.ok(vary.includes(v), `Vary ${preflight.headers.vary} lacks ${v}`);
    }

    const bare = await h.http({ port, method: 'OPTIONS', path: '/healthCheck' });
    assert.strictEqual(bare.status, 204);
    assert.strictEqual(bare.headers['access-control-allow-origin'], undefined);
    assert.strictEqual(bare.headers['access-control-allow-methods'], undefined);
    assert.strictEqual(bare.headers.vary, 'Origin');

    const simple = await h.http({ port, path: '/healthCheck', headers: { Origin: 'https://cloud.example' } });
    assert.strictEqual(simple.status, 204);
    assert.strictEqual(simple.headers['access-control-allow-origin'], '*');
    assert.strictEqual(simple.headers['access-control-allow-credentials'], 'true');
    assert.strictEqual(simple.headers['access-control-allow-methods'], undefined);
  });

  test('/metrics holds both routers and counts /ping but not itself', async () => {
    const scrape = async (port) => {
      const res = await h.http({ port, path: '/metrics' });
      assert.strictEqual(res.status, 200);
      return { text: res.body, series: h.parseMetrics(res.body) };
    };
    const pingCount = (series, r) =>
      series
        .filter((s) => s.name === `${r.family}_requests_total` && s.labels.url === '/ping' && s.labels.code === '204')
        .reduce((sum, s) => sum + s.value, 0);
    const id = encodeURIComponent(h.serviceNodeID(config));

    for (const r of routers) {
      const before = pingCount((await scrape(r.port)).series, r);
      for (let i = 0; i < 3; i++) {
        assert.strictEqual((await h.http({ port: r.port, path: `/ping?service_node_id=${id}` })).status, 204);
      }
      const { text, series } = await scrape(r.port);
      assert.strictEqual(pingCount(series, r), before + 3, r.name);
      const ping = series.find((s) => s.name === `${r.family}_requests_total` && s.labels.url === '/ping' && s.labels.code === '204');
      assert.deepStrictEqual(ping.labels, { code: '204', method: 'GET', host: `127.0.0.1:${r.port}`, url: '/ping' });
      for (const family of ['echo_inner', 'echo_outer']) {
        for (const name of ['requests_total', 'request_duration_seconds', 'response_size_bytes', 'request_size_bytes']) {
          assert.match(text, new RegExp(`^# TYPE ${family}_${name} `, 'm'), `${r.name} scrape lacks ${family}_${name}`);
        }
      }
      assert.ok(
        !series.some((s) => s.name.startsWith('echo_') && s.labels.url === '/metrics'),
        `${r.name}: /metrics counted itself`,
      );
    }
  });

  test('the profiling listener answers', async () => {
    const index = await h.http({ port: config.pprof.port, path: '/debug/pprof/' });
    assert.strictEqual(index.status, 200);
    for (const page of ['cmdline', 'profile', 'symbol', 'trace']) {
      assert.ok(index.body.includes(`href="${page}`), `index lacks ${page}`);
    }
    const cmdline = await h.http({ port: config.pprof.port, path: '/debug/pprof/cmdline' });
    assert.deepStrictEqual(cmdline.body.split('\0').slice(1), ['-config', proxy.configPath]);
    const vars = JSON.parse((await h.http({ port: config.pprof.port, path: '/debug/vars' })).body);
    assert.deepStrictEqual(vars.cmdline.slice(1), ['-config', proxy.configPath]);
    assert.ok(vars.memory.residentBytes > 0);
    // The sanitizer builds bring their own allocator.
    if (vars.memory.allocator === 'tcmalloc_minimal') {
      assert.strictEqual(vars.memory.threadCacheLimitBytes, 16 * 1024 * 1024);
    }
  });

  test('both gRPC listeners answer a service they do not serve as unknown', async () => {
    const grpc = require('@grpc/grpc-js');
    for (const port of [config.grpcOuter.port, config.grpcInner.port]) {
      const { error } = await h.grpcUnary({ port, path: '/dmz_receiver.ProxyReceiver/RegisterService' });
      assert.ok(error, `port ${port} answered OK`);
      assert.strictEqual(error.code, grpc.status.UNIMPLEMENTED);
      assert.strictEqual(error.details, 'unknown service dmz_receiver.ProxyReceiver');
    }
  });
});
