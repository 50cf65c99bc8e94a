'use strict';
// Both gRPC roads under hostile and faulty peers, through the real binary: the attacks that
// would make the proxy hold memory or descriptors without bound, large header lists, a media
// server that goes away and comes back. In each, a normal caller's calls keep succeeding and
// the proxy's peak resident memory stays under kPeakBoundMiB.
//
// Cost on 2 cores: about a minute and a half in all, most of it the 20 s outage of the returning
// server and the 10 s that the replies of a caller who takes none are held.

const assert = require('node:assert');
const { describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');
const a = require('./attackers');
const { messageOfSize, requestFor, startMedia } = require('./outerPeers');

// The proxy's peak resident memory in every attack. The sanitizers keep freed memory in
// quarantine and double what is live, so there the figure is only reported.
const kPeakBoundMiB = 600;
// What the proxy's resident memory may keep over idle once a burst of calls has gone: gRPC's
// and the allocator's caches.
const kKeptAfterBurstMiB = 16;
// The proxy keeps the last minute's peak heap, then hands back the rest at once.
const kReleaseWithinMs = 90000;
const sanitized = process.env.DMZ_SANITIZED === '1';

const kStartEvent = '/sfu.Sfu/StartEvent';
const kStopEvent = '/sfu.Sfu/StopEvent';
const kGetUserByID = '/proto.ApiClients/GetUserByID';
// How long the proxy holds the replies of a caller that takes none of them.
const kSendLimitMs = 10000;

// A message of about `n` bytes that every schema decodes: one unknown length-delimited field.
function protoBytes(n) {
  const key = Buffer.from([0xfa, 0x7c]); // field 1999, length-delimited
  const length = [];
  for (let v = n; ; v = Math.floor(v / 128)) {
    length.push(v >= 128 ? (v % 128) + 128 : v);
    if (v < 128) break;
  }
  return Buffer.concat([key, Buffer.from(length), Buffer.alloc(n, 7)]);
}

function checkPeak(t, proxy, what, bound = kPeakBoundMiB) {
  const { rssMiB, peakMiB } = a.memory(proxy.pid);
  t.diagnostic(`${what}: peak RSS ${peakMiB.toFixed(0)} MiB, now ${rssMiB.toFixed(0)} MiB`);
  if (!sanitized) assert.ok(peakMiB < bound, `${what}: peak RSS ${peakMiB} MiB`);
}

// A proxy in front of sandbox media servers, one SFU each: `media` maps a name to its options
// (script, port, down: a server whose probe fails until it is started); `cloud` is the script of
// the cloud services behind the inner listener. Resolves
// { proxy, receiver, outer, inner, media, ids, start(name) } once every server that is up is
// registered.
async function road(t, { media = { sfu: {} }, cloud, wrap = [], config: adjust = (c) => c } = {}) {
  const receiver = await h.startReceiver(t, { script: cloud });
  const servers = {};
  for (const [name, options] of Object.entries(media)) {
    const port = options.port || (await h.freePorts(1))[0];
    servers[name] = { ...options, port };
    if (!options.down) servers[name].proc = await startMedia(t, { port, script: options.script });
  }
  const [outer, inner] = await h.freePorts(2);
  const config = h.proxyConfig({ receiverPort: receiver.port, ports: { grpcOuter: outer, grpcInner: inner } });
  config.innerHealthChecker = { checkPeriod: 200, faultLimit: 1, reRegister: { isEnabled: false, frequency: 0 } };
  config.sfus = Object.values(servers).map((s) => ({
    host: '127.0.0.1',
    commandGRPCPort: s.port,
    healthCheck: { connectionType: 'tcp', port: s.port },
  }));
  const proxy = h.startProxy(t, adjust(config), { wrap });
  await proxy.ready();
  const ids = {};
  const registered = async (name) => {
    const port = servers[name].port;
    const got = await h.waitUntil(
      () => receiver.requests().find((r) => r.method === 'RegisterService' && r.request.DestinationPort === port),
      { emitter: receiver, event: 'change', describe: () => `${name} registered; ${receiver.describe()}` },
    );
    ids[name] = got.request.ServiceID;
    return ids[name];
  };
  for (const [name, s] of Object.entries(servers)) if (!s.down) await registered(name);
  const start = async (name) => {
    const s = servers[name];
    s.proc = await startMedia(t, { port: s.port, script: s.script });
    return registered(name);
  };
  return { proxy, receiver, outer, inner, media: servers, ids, start };
}

// A client of its own connection, closed when `t` ends.
function client(t, port) {
  const c = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), {
    'grpc.use_local_subchannel_pool': 1,
  });
  t.after(() => c.close());
  return c;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('hostile peers', { concurrency: false }, () => {
  test('100,000 streams without a body on one connection', async (t) => {
    const r = await road(t);
    const attacker = await a.RawH2.connect(r.outer);
    t.after(() => attacker.close());
    attacker.openStreams(100000, kStartEvent);
    await attacker.flushed();
    // Streams over the limit are refused: gRPC 1.51 closes the connection that opens them (a
    // later gRPC resets each one).
    await h.waitUntil(() => (attacker.closed || attacker.resets >= 99000 ? true : undefined), {
      ms: Math.max(h.kWaitMs, 60000),
      describe: () => `${attacker.resets} resets`,
    });
    const normal = await h.grpcCall({ port: r.outer, path: kStartEvent, request: requestFor(kStartEvent, r.ids.sfu) });
    assert.strictEqual(normal.code, 0, normal.details);
    checkPeak(t, r.proxy, '100,000 bodiless streams');
  });

  test('1,000 answers of 3 MiB that their caller never reads', async (t) => {
    const answer = messageOfSize(3 << 20, 7);
    const r = await road(t, {
      media: {
        sfu: {},
        big: { script: { [kStopEvent]: { responseBytes: answer.toString('base64') } } },
      },
    });
    const idle = a.memory(r.proxy.pid).rssMiB;
    const started = Date.now();
    const caller = new a.UnreadCalls(t, r.outer);
    caller.call(1000, kStopEvent, requestFor(kStopEvent, r.ids.big));
    const { streams } = caller;
    const held = () => streams.filter((x) => x.headers && !x.status);
    // A caller that has taken nothing has room for one answer; its other calls wait, four of them
    // forwarded with their answers left in the media server's flow-control window, the rest
    // queued with their requests. None ends before the send limit.
    await r.media.big.proc.waitForCalls(5, Math.max(h.kWaitMs, 60000));
    await h.waitUntil(() => (held().length >= 1 ? true : undefined), {
      ms: Math.max(h.kWaitMs, 60000),
      describe: () => caller.describe(),
    });
    const expired = Date.now() - started >= kSendLimitMs;
    t.diagnostic(`held unsent: ${held().length} after ${Date.now() - started} ms; ${caller.describe()}`);
    if (!expired) {
      assert.strictEqual(held().length, 1);
      assert.ok(streams.every((x) => !x.status), caller.describe());
    }
    const normal = await h.grpcCall({ port: r.outer, path: kStopEvent, request: requestFor(kStopEvent, r.ids.big) });
    assert.strictEqual(normal.code, 0, normal.details);
    assert.strictEqual(normal.response.length, answer.length);
    const holding = a.memory(r.proxy.pid).rssMiB;

    // Once the caller has taken nothing for the send limit, its reply and its waiting calls end.
    await h.waitUntil(() => (streams.every((x) => x.status) ? true : undefined), {
      ms: kSendLimitMs + Math.max(h.kWaitMs, 60000),
      describe: () => caller.describe(),
    });
    const kinds = {};
    for (const x of streams) {
      assert.strictEqual(x.status['grpc-status'], '8');
      const text = decodeURIComponent(x.status['grpc-message']);
      assert.match(text, /^(reply not sent|call ended): the caller has taken no reply on this connection for 10000 ms$/);
      const kind = /^[^:]*/.exec(text)[0];
      kinds[kind] = (kinds[kind] || 0) + 1;
    }
    t.diagnostic(`ended ${Date.now() - started} ms after the first call: ${JSON.stringify(kinds)}`);
    assert.ok(Date.now() - started >= kSendLimitMs);
    if (!expired) assert.deepStrictEqual(kinds, { 'reply not sent': 1, 'call ended': 999 });
    checkPeak(t, r.proxy, '1,000 unread answers of 3 MiB', 300);
    // What the waiting calls held goes back to the system, not only to the allocator: resident
    // memory falls by half of what it rose by at least, beyond what the process keeps of any
    // burst of calls (measured: 11 to 15 MiB over idle once they have gone).
    if (!sanitized && !expired && holding - idle >= kKeptAfterBurstMiB) {
      const after = await h.waitUntil(
        () => {
          const now = a.memory(r.proxy.pid).rssMiB;
          return now < idle + kKeptAfterBurstMiB + (holding - idle - kKeptAfterBurstMiB) / 2 ? now : undefined;
        },
        { ms: kReleaseWithinMs, describe: () => `RSS ${a.memory(r.proxy.pid).rssMiB} MiB, ${holding} MiB before, ${idle} MiB idle` },
      );
      t.diagnostic(`RSS once they ended: ${after.toFixed(0)} MiB, ${holding.toFixed(0)} MiB before, ${idle.toFixed(0)} MiB idle`);
    } else {
      t.diagnostic(`RSS ${holding.toFixed(0)} MiB while waiting, ${idle.toFixed(0)} MiB idle`);
    }
  });

  test('five connections that never read deny no other caller its replies', async (t) => {
    const r = await road(t, {
      media: {
        sfu: {
          script: {
            [kStopEvent]: { responseBytes: protoBytes(3 << 20).toString('base64') },
            [kStartEvent]: { responseBytes: protoBytes(1 << 20).toString('base64') },
          },
        },
      },
      cloud: { [kGetUserByID]: { responseBytes: protoBytes(1 << 20).toString('base64') } },
    });
    // Each connection asks for more than its own bound (21 answers of 3 MiB), and all five
    // together for more than the listener's share.
    const attackers = Array.from({ length: 5 }, () => new a.UnreadCalls(t, r.outer));
    for (const attacker of attackers) attacker.call(22, kStopEvent, requestFor(kStopEvent, r.ids.sfu));
    const streams = () => attackers.flatMap((x) => x.streams);
    const held = () => streams().filter((x) => x.headers && !x.status).length;
    await h.waitUntil(() => (streams().every((x) => x.headers || x.status) ? true : undefined), {
      ms: Math.max(h.kWaitMs, 60000),
      describe: () => `${held()} held; ${attackers.map((x) => x.describe()).join('; ')}`,
    });
    t.diagnostic(`attackers: ${attackers.map((x) => x.describe()).join('; ')}`);

    const started = Date.now();
    const normal = client(t, r.outer);
    const results = await Promise.all(
      Array.from({ length: 20 }, () =>
        h.grpcCall({ client: normal, path: kStartEvent, request: requestFor(kStartEvent, r.ids.sfu), deadlineMs: 15000 }),
      ),
    );
    t.diagnostic(`20 calls of 1 MiB answers: ${results.filter((x) => x.code === 0).length} OK in ${Date.now() - started} ms`);
    assert.deepStrictEqual(results.filter((x) => x.code !== 0).map((x) => `${x.code} ${x.details}`), []);
    assert.ok(results.every((x) => x.response.length === protoBytes(1 << 20).length));

    // The other listener's callers are never refused while the outer one is under attack.
    const innerResults = await Promise.all(
      Array.from({ length: 5 }, () =>
        h.grpcCall({ port: r.inner, path: kGetUserByID, request: protoBytes(8), deadlineMs: 15000 }),
      ),
    );
    assert.deepStrictEqual(innerResults.filter((x) => x.code !== 0).map((x) => `${x.code} ${x.details}`), []);

    // A reply held unsent ends within the send time limit, not at the connection's age limit.
    await h.waitUntil(() => (held() === 0 ? true : undefined), {
      ms: kSendLimitMs + 10000,
      describe: () => `${held()} still held; ${attackers.map((x) => x.describe()).join('; ')}`,
    });
    t.diagnostic(`every held reply ended ${Date.now() - started} ms after the normal calls began`);
    checkPeak(t, r.proxy, 'five connections that never read');
  });

  // With the system's limit and with one far below the attack: the connections over the cap are
  // closed, and the fleet's probes, a first dial and the receiver calls still get descriptors.
  for (const limit of [undefined, 1024]) {
    test(`5,000 idle connections, open-file limit ${limit || 'of the system'}`, async (t) => {
      const wrap = limit ? ['prlimit', `--nofile=${limit}:${limit}`, '--'] : [];
      const r = await road(t, { media: { sfu: {}, second: {}, late: { down: true } }, wrap });
      const caller = client(t, r.outer);
      const call = (id, c = caller) => h.grpcCall({ client: c, path: kStartEvent, request: requestFor(kStartEvent, id) });
      assert.strictEqual((await call(r.ids.sfu)).code, 0);

      const idle = await a.idleConnections(r.outer, 5000);
      t.after(() => idle.close());
      const during = await call(r.ids.sfu);
      assert.strictEqual(during.code, 0, during.details);
      // A media server not called before: its connection is dialled now.
      const dialled = await call(r.ids.second);
      assert.strictEqual(dialled.code, 0, dialled.details);
      // A server that comes up now is probed and registered at the receiver.
      const late = await r.start('late');
      assert.strictEqual((await call(late)).code, 0);
      checkPeak(t, r.proxy, `5,000 idle connections (limit ${limit || 'of the system'})`);
      t.diagnostic(`descriptors: ${a.descriptors(r.proxy.pid)}, closed by the proxy: ${idle.closedByServer()}`);
      if (limit) {
        assert.ok(idle.closedByServer() > 0);
        await r.proxy.waitForLog(/^incoming connections refused to keep descriptors/);
      }

      idle.close();
      await h.waitUntil(() => (a.descriptors(r.proxy.pid) < 200 ? true : undefined), {
        describe: () => `${a.descriptors(r.proxy.pid)} descriptors`,
      });
      const fresh = await h.grpcCall({ port: r.outer, path: kStartEvent, request: requestFor(kStartEvent, r.ids.sfu) });
      assert.strictEqual(fresh.code, 0, fresh.details);
      assert.deepStrictEqual(r.proxy.stderr, []);
    });
  }

  test('header lists: 16 KiB pass everywhere; one over the limit closes only its own connection', async (t) => {
    const big = 'a'.repeat(16 << 10);
    const r = await road(t, {
      media: {
        sfu: {
          script: {
            [kStopEvent]: { headers: { 'x-media-large': big } },
            [kStartEvent]: { delayMs: 500 },
          },
        },
      },
    });
    const cases = [
      { name: 'outer listener', port: r.outer, path: kStartEvent, code: 0 },
      { name: 'a media server answering with a 16 KiB header', port: r.outer, path: kStopEvent, code: 0 },
      // The inner listener does not serve the SFU: its answer shows the header list was taken.
      { name: 'inner listener', port: r.inner, path: kStartEvent, code: 12, details: 'unknown service sfu.Sfu' },
    ];
    for (const c of cases) {
      const res = await h.grpcCall({
        port: c.port,
        path: c.path,
        request: requestFor(c.path, r.ids.sfu),
        metadata: { authorization: `Bearer ${big}` },
      });
      assert.strictEqual(res.code, c.code, `${c.name}: ${res.details}`);
      if (c.details) assert.strictEqual(res.details, c.details, c.name);
    }

    // A call on another connection, in flight while the oversize list arrives, is untouched.
    const other = h.grpcCall({ client: client(t, r.outer), path: kStartEvent, request: requestFor(kStartEvent, r.ids.sfu) });
    await sleep(100);
    const over = await h.grpcCall({
      port: r.outer,
      path: kStartEvent,
      request: requestFor(kStartEvent, r.ids.sfu),
      metadata: { authorization: `Bearer ${'a'.repeat(80 << 10)}` },
    });
    assert.notStrictEqual(over.code, 0);
    const untouched = await other;
    assert.strictEqual(untouched.code, 0, untouched.details);
    checkPeak(t, r.proxy, 'header lists');
  });

  test('256 calls in flight on one connection see no error', async (t) => {
    const answer = messageOfSize(100 << 10, 3);
    const r = await road(t, {
      media: { sfu: { script: { [kStartEvent]: { delayMs: 300, responseBytes: answer.toString('base64') } } } },
    });
    const caller = client(t, r.outer);
    const request = requestFor(kStartEvent, r.ids.sfu);
    const results = await Promise.all(
      Array.from({ length: 256 }, () => h.grpcCall({ client: caller, path: kStartEvent, request })),
    );
    const failed = results.filter((x) => x.code !== 0);
    assert.deepStrictEqual(failed.map((x) => `${x.code} ${x.details}`), []);
    assert.ok(results.every((x) => x.response.length === answer.length));
    checkPeak(t, r.proxy, '256 calls in flight');
  });

  test('a media server that goes away for 20 s and comes back serves every caller at once', async (t) => {
    const r = await road(t);
    const request = requestFor(kStartEvent, r.ids.sfu);
    const calls = [];
    let running = true;
    // Eight callers, each on its own connection, one call after another.
    const callers = Array.from({ length: 8 }, async () => {
      const c = client(t, r.outer);
      while (running) {
        const res = await h.grpcCall({ client: c, path: kStartEvent, request, deadlineMs: 2000 });
        calls.push({ at: Date.now(), code: res.code, details: res.details });
        await sleep(20);
      }
    });
    await sleep(1000);
    r.media.sfu.proc.kill();
    await r.media.sfu.proc.waitForExit();
    const downAt = Date.now();
    await sleep(20000);
    await startMedia(t, { port: r.media.sfu.port });
    const upAt = Date.now();
    const firstSuccess = await h.waitUntil(() => calls.find((c) => c.at > upAt && c.code === 0), {
      ms: 60000,
      describe: () => `no success since the restart: ${JSON.stringify(calls.slice(-3))}`,
    });
    await sleep(5000);
    running = false;
    await Promise.all(callers);
    const failures = calls.filter((c) => c.at > firstSuccess.at && c.code !== 0);
    const last = failures.length ? failures[failures.length - 1].at - firstSuccess.at : 0;
    t.diagnostic(
      `down ${upAt - downAt} ms; first success ${firstSuccess.at - upAt} ms after the restart; ` +
        `${failures.length} failures after it, the last ${last} ms after it`,
    );
    assert.ok(calls.some((c) => c.at < upAt && c.code === 14), 'the outage was seen');
    assert.ok(last <= 2000, `failure ${last} ms after the first success: ${JSON.stringify(failures.slice(-3))}`);
    checkPeak(t, r.proxy, 'a returning media server');
  });
});
